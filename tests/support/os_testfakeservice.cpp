/*
 * Acts as the scanner service on the far side of a filters folder, so tests can check what a
 * client does there. The constructor plants guard files and starts an inotify watch on the folder
 * before the thread running Run, so no later change is missed. Run follows the folder's events to
 * know which of the model's files exist, and on each new filter content checks the rules, then
 * answers as the script says by writing inquiry, pistatus and pnp.list files. That thread appends
 * notes and violations under the mutex; the test reads copies through Transcript and Violations,
 * and Stop joins the thread and may be called more than once.
 */
#include "os_testfakeservice.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kEmptyFilter[] = "<devicelist></devicelist>";
// Each poll waits 5 ms, so Stop is seen within about that long.
constexpr int kPollMs = 5;
// No test runs this long; a thread left behind still ends.
constexpr auto kLifetime = std::chrono::minutes(5);
// The read loop stops once the text reaches 1 MiB, so it may hold up to one buffer more.
constexpr size_t kReadMax = 1 << 20;
// Files that are not the model's; deleting either is a violation.
const char *const kGuards[] = {".zvs-guard.tmp", "other.filter"};

std::string ReadAll(const std::string &a_szPath)
{
    // O_NOFOLLOW makes a symbolic link fail to open, so a link, like a missing file, reads as "".
    int fd = open(a_szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string szText;
    char achBuffer[4096];
    for (ssize_t l = read(fd, achBuffer, sizeof(achBuffer)); l > 0 && szText.size() < kReadMax;
         l = read(fd, achBuffer, sizeof(achBuffer))) {
        szText.append(achBuffer, static_cast<size_t>(l));
    }
    close(fd);
    return szText;
}

// Beside and renamed, as the service writes, so no reader sees half.
bool WriteWhole(const std::string &a_szPath, const std::string &a_szText)
{
    // The temporary sits in the same folder, so rename replaces the target in one step.
    std::string szTemp = a_szPath + ".fake-tmp";
    int fd = open(szTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool blWritten = write(fd, a_szText.data(), a_szText.size()) == static_cast<ssize_t>(a_szText.size());
    close(fd);
    return blWritten && rename(szTemp.c_str(), a_szPath.c_str()) == 0;
}

const char *Word(OsTestFakeAnswer a_answer)
{
    switch (a_answer) {
    case OsTestFakeAnswer::Busy: return "busy";
    case OsTestFakeAnswer::NotOwner: return "notowner";
    case OsTestFakeAnswer::Fail: return "fail";
    // Any value not listed, Success included, gives "success".
    default: return "success";
    }
}

bool NamesNetwork(const std::string &a_szText)
{
    return a_szText.find("<ether>") != std::string::npos || a_szText.find("<wifi>") != std::string::npos ||
           a_szText.find("<staticip>") != std::string::npos;
}

bool IsDeviceList(const std::string &a_szText)
{
    const std::string szBegin = "<devicelist>";
    const std::string szEnd = "</devicelist>";
    size_t posLast = a_szText.find_last_not_of(" \t\r\n");
    // The text must begin exactly with <devicelist>, end with </devicelist> once trailing
    // whitespace is dropped, and hold no second <devicelist>. For "<devicelist></devicelist>\n"
    // the last non-space is at 24, 25 reaches the 25 needed, and </devicelist> is found at 12. The
    // length check keeps the subtraction from wrapping.
    return a_szText.compare(0, szBegin.size(), szBegin) == 0 && posLast != std::string::npos &&
           posLast + 1 >= szBegin.size() + szEnd.size() &&
           a_szText.compare(posLast + 1 - szEnd.size(), szEnd.size(), szEnd) == 0 &&
           a_szText.find(szBegin, 1) == std::string::npos;
}

} // namespace

OsTestFakeService::OsTestFakeService(const std::string &a_szFilters, const std::string &a_szLists,
                                     const std::string &a_szModel, const OsTestFakeScript &a_script)
    : m_szFilters(a_szFilters), m_szLists(a_szLists), m_szModel(a_szModel), m_script(a_script)
{
    for (const char *pszGuard : kGuards) {
        // Written before the watch starts, so their own creation raises no events.
        WriteWhole(m_szFilters + "/" + pszGuard, "keep");
        m_vszGuards.emplace_back(pszGuard);
    }
    // Watched before the client can act, so no change goes unseen.
    m_hInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_hInotify >= 0 &&
        inotify_add_watch(m_hInotify, m_szFilters.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM) < 0) {
        // A failed watch leaves -1, which Run reports as a violation before it ends.
        close(m_hInotify);
        m_hInotify = -1;
    }
    m_thread = std::thread([this] { Run(); });
}

OsTestFakeService::~OsTestFakeService()
{
    Stop();
}

void OsTestFakeService::Stop()
{
    // Set before the join so the loop, polling every 5 ms, leaves; the watch is closed only after
    // the join, once Run no longer reads it.
    m_blStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_hInotify >= 0) {
        close(m_hInotify);
        m_hInotify = -1;
    }
}

std::vector<std::string> OsTestFakeService::Transcript()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vszTranscript;
}

std::vector<std::string> OsTestFakeService::Violations()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vszViolations;
}

void OsTestFakeService::Note(const std::string &a_szLine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vszTranscript.push_back(a_szLine);
}

void OsTestFakeService::Violation(const std::string &a_szWhat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vszTranscript.push_back("VIOLATION " + a_szWhat);
    m_vszViolations.push_back(a_szWhat);
}

std::string OsTestFakeService::Path(const std::string &a_szExtension) const
{
    return m_szFilters + "/" + m_szModel + a_szExtension;
}

// The folder's events come in the order the client made them, so what
// existed when the filter changed is known from them, not from a later look.
void OsTestFakeService::Run()
{
    int fd = m_hInotify;
    if (fd < 0) {
        Violation("the filters folder cannot be watched");
        return;
    }
    std::set<std::string> setszThere;
    // Files already present are taken from a look at the start; from then on only events change
    // the set.
    for (const char *pszExtension : {".pifilterset", ".pi", ".pistatus"}) {
        if (access(Path(pszExtension).c_str(), F_OK) == 0) {
            setszThere.insert(m_szModel + pszExtension);
        }
    }
    auto tpEnd = std::chrono::steady_clock::now() + kLifetime;
    // Sized and aligned for one event with the longest name; a read may hold several shorter ones,
    // walked by each event's own length.
    alignas(inotify_event) char achEvents[sizeof(inotify_event) + NAME_MAX + 1];
    while (!m_blStop && std::chrono::steady_clock::now() < tpEnd) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        // The descriptor is non-blocking, so reading stops once no event is left.
        for (ssize_t l = read(fd, achEvents, sizeof(achEvents)); l > 0; l = read(fd, achEvents, sizeof(achEvents))) {
            for (char *pch = achEvents; pch < achEvents + l;) {
                auto *pevent = reinterpret_cast<inotify_event *>(pch);
                pch += sizeof(inotify_event) + pevent->len;
                std::string szName = pevent->len != 0 ? pevent->name : "";
                if ((pevent->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                    setszThere.erase(szName);
                    // Losing .pistatus ends the fake's ownership of it, so if it appears again
                    // without the fake writing it, it counts as the client's.
                    m_blPiStatusOwn = m_blPiStatusOwn && szName != m_szModel + ".pistatus";
                    for (const std::string &szGuard : m_vszGuards) {
                        // Only a deletion of a guard is a violation; moving one away is not.
                        if (szName == szGuard && (pevent->mask & IN_DELETE) != 0) {
                            Violation("a file that is not the model's was deleted: " + szGuard);
                        }
                    }
                    continue;
                }
                // Creation, a move into the folder and a finished write all mark the name present.
                setszThere.insert(szName);
                if (szName == m_szModel + ".pistatus" && !m_blPiStatusOwn) {
                    Violation("the client wrote .pistatus");
                }
                if (szName == m_szModel + ".filter" && (pevent->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0) {
                    std::string szFilter = ReadAll(Path(".filter"));
                    // Rewriting the same content is ignored after the first time, so one change is
                    // handled once even when it raises more than one event.
                    if (m_blFilterSeen && szFilter == m_szLastFilter) {
                        continue;
                    }
                    m_blFilterSeen = true;
                    m_szLastFilter = szFilter;
                    if (setszThere.count(m_szModel + ".pifilterset") == 0) {
                        Violation("the filter changed with no .pifilterset");
                    }
                    // Taken from the events before Answer writes anything: .pi and .pifilterset
                    // present and no .pistatus yet.
                    bool blPairing = setszThere.count(m_szModel + ".pi") != 0 &&
                                     setszThere.count(m_szModel + ".pifilterset") != 0 &&
                                     setszThere.count(m_szModel + ".pistatus") == 0;
                    Answer(szFilter);
                    // As the event channel, it answers only while the pairing still runs.
                    if (blPairing && szFilter.find("<device>") != std::string::npos && NamesNetwork(szFilter) &&
                        m_script.pistatus != OsTestFakeAnswer::Silence &&
                        access(Path(".pifilterset").c_str(), F_OK) == 0) {
                        // Ownership is set before the write so the events of the fake's own
                        // .pistatus are not charged to the client.
                        m_blPiStatusOwn = true;
                        WriteWhole(Path(".pistatus"),
                                   m_script.szPiStatus.empty() ? Word(m_script.pistatus) : m_script.szPiStatus);
                        Note(std::string("pistatus ") + Word(m_script.pistatus));
                    }
                    ListPnp(szFilter);
                }
            }
        }
    }
}

void OsTestFakeService::Answer(const std::string &a_szFilter)
{
    // Only the exact empty list counts as empty; any other text is checked as a device list.
    if (a_szFilter == kEmptyFilter) {
        Note("filter empty");
        return;
    }
    Note("filter " + std::to_string(a_szFilter.size()) + " bytes");
    if (!IsDeviceList(a_szFilter)) {
        Violation("the filter is not one device list: " + a_szFilter.substr(0, 128));
    }
    // The inquiry file is written once, only for a USB filter when the script says Success, and
    // never over one already there.
    if (a_szFilter.find("<usb>") != std::string::npos && m_script.inquiry == OsTestFakeAnswer::Success &&
        access(Path(".inquiry").c_str(), F_OK) != 0) {
        WriteWhole(Path(".inquiry"), m_script.szInquiry);
        Note("inquiry written");
    }
}

// The service deletes the list of a model with no scanner.
void OsTestFakeService::ListPnp(const std::string &a_szFilter)
{
    std::string szPath = m_szLists + "/" + m_szModel + ".pnp.list";
    if (a_szFilter.find("<device>") == std::string::npos) {
        // unlink's failure is ignored, so a missing list is still noted as removed.
        unlink(szPath.c_str());
        Note("pnp.list removed");
    } else if (m_script.pnplist != OsTestFakeAnswer::Silence) {
        WriteWhole(szPath, a_szFilter);
        Note("pnp.list listed");
    }
}
