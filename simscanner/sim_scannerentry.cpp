// The simulated scanner's button-monitor entry point in the device library,
// also the event library's (SIM_ENTRY_LIBRARY names the library in the
// transcript): it answers task texts as the scenario scripts, checks each
// against the exchange's layout, ids and order, and fires the callbacks a
// caller registered from a thread of its own whenever lines are appended to
// the scenario's trigger file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "sim_scannerentry.h"
#include "sim_scenario.h"
#include "sim_task.h"
#include "sim_throw.h"
#include "sim_transcript.h"
#include "usb/devicelist/os_cosusbfind.h"

#ifndef SIM_ENTRY_LIBRARY
// The device library's default name in the transcript. A build with another name, such as the
// event library, also reports the scenario's problems.
#define SIM_ENTRY_LIBRARY "scanner"
#endif

namespace {

// The device library's device part reports the scenario's problems; the
// event library has no other part to do it.
constexpr bool kReportsProblems = std::string_view(SIM_ENTRY_LIBRARY) != "scanner";
// Largest reply, the same bound as the other entry point, with the buffer one byte longer.
constexpr size_t kMaxReply = 65536;
// Trigger file poll interval in microseconds: 5000 µs, that is 5 ms.
constexpr useconds_t kTriggerPoll = 5000;
// The callername a full interfaceopen must carry. A short open carries none and is not checked.
constexpr const char *kCallerName = "zqscannerservice";
// Device element lines: a tab and eight spaces. Body copies verbatim whatever lies between the
// first opening line and the last closing line.
constexpr const char *kDeviceOpen = "\t        <device>\n";
constexpr const char *kDeviceClose = "\t        </device>\n";

// In the order of kSimScannerTasks, after None.
enum class ETask {
    // None is 0, so entry i of kSimScannerTasks is ETask i+1; Name and au32Tasks subtract 1.
    None,
    InterfaceOpen,
    InterfaceClose,
    ResourceLock,
    ResourceUnlock,
    SessionBegin,
    SessionEnd,
    // Recognised anywhere in the body, and its layout is not rebuilt or compared.
    SetOcpButtons,
    RegisterCallback,
    MonitorBegin,
    MonitorEnd,
    UserChanged
};

// Which interfaceopen began the exchange: the full one of the button
// monitor, or the short one of the event library.
enum class EKind { None, Scanner, Http };

using PFNBUTTONEVENT = void (*)(const char *, void *);
using PFNCONNECTIONCHANGE = void (*)(const char *);

// The callback address parsed from a registercallback task, and its user pointer text, which Fire
// echoes back unchanged.
struct SimCallback {
    void *pvFunction = nullptr;
    std::string szUser; // the pointer text as registered
};

// mutex serialises Answer. nInside counts callers before they take it, to detect overlap.
// mutexCallbacks guards the two callbacks, which the trigger thread reads. The trigger fields
// belong to that thread once it runs.
struct SimScannerState {
    CSimScenario scenario;
    CSimTranscript transcript;
    std::mutex mutex;
    std::atomic<int> nInside{0};
    uint32_t u32Call = 0;
    // Calls per task kind, which ScenarioReply uses to script busy and per-call replies.
    uint32_t au32Tasks[std::size(kSimScannerTasks)] = {};

    EKind ekind = EKind::None;
    bool blOpen = false;
    bool blSession = false;
    bool blMonitoring = false;
    bool blLocked = false;
    int nUnlocks = 0; // since the last lock; a second one repeats the first
    bool blButton = false;
    bool blConnection = false;
    ETask eLast = ETask::None;
    size_t sizetLast = 0; // hash of the previous text

    // The caller counts every try, and a retry resends its first try's id.
    bool blIdSeen = false;
    uint64_t u64Counter = 0;
    // The hash of the text first accepted under each id, so a resend with identical text is let
    // through.
    std::map<uint64_t, size_t> mapSent;
    // Hashes of texts answered "busy"; a retry of one of them skips the order check.
    std::set<size_t> setBusy;
    bool blThrow = false;

    std::mutex mutexCallbacks;
    SimCallback callbackButton;
    SimCallback callbackConnection;
    std::thread thread;
    std::atomic<bool> blStop{false};
    std::string szTrigger;
    // Offset of the next unread byte of the trigger file, set to the file's size at load.
    off_t offTrigger = 0;
};

SimScannerState *g_psimscanner = nullptr;

// Shared by all replies; a reply stays valid until the next call.
char g_achReply[kMaxReply + 1];

// Gives "?" for None, for the transcript and the order messages.
const char *Name(ETask a_etask)
{
    return a_etask == ETask::None ? "?" : kSimScannerTasks[static_cast<int>(a_etask) - 1];
}

// For example, Empty("monitorend") gives "\t<monitorend>\n\t</monitorend>\n".
std::string Empty(const char *a_pszName)
{
    return std::string("\t<") + a_pszName + ">\n\t</" + a_pszName + ">\n";
}

// The opening tag must be on its own line right after the header, and the first name in list order
// wins. If none match, a setocpbuttons tag anywhere still counts.
ETask TaskOf(std::string_view a_svTask)
{
    std::string_view svBody = a_svTask.substr(SIM_TASK_HEADER);
    for (size_t i = 0; i < std::size(kSimScannerTasks); ++i) {
        std::string szOpen = std::string("\t<") + kSimScannerTasks[i] + ">\n";
        if (svBody.substr(0, szOpen.size()) == szOpen) {
            return static_cast<ETask>(i + 1);
        }
    }
    return svBody.find("<setocpbuttons>") != std::string_view::npos ? ETask::SetOcpButtons : ETask::None;
}

// A full open is told only by a callername tag anywhere in the text.
bool IsFullOpen(std::string_view a_svTask)
{
    return a_svTask.find("<callername>") != std::string_view::npos;
}

// The body as the exchange writes it, from the values the task carries.
std::string Body(std::string_view a_svTask, ETask a_etask)
{
    auto value = [&](const char *a_pszName) { return SimTaskValue(a_svTask, a_pszName); };
    switch (a_etask) {
    case ETask::InterfaceOpen:
        // The short open of the event library is an empty element.
        if (!IsFullOpen(a_svTask)) {
            return Empty("interfaceopen");
        }
        return "\t<interfaceopen>\n\t\t<callername>" + value("callername") + "</callername>\n\t\t<versioncallername>" +
               value("versioncallername") + "</versioncallername>\n\t\t<devicefilename><![CDATA[" +
               value("devicefilename") +
               "]]></devicefilename>\n\t\t<debug>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n"
               "\t\t<simulate>\n\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n"
               "\t\t\t<simflatbed></simflatbed>\n\t\t</simulate>\n\t</interfaceopen>\n";
    case ETask::MonitorBegin: {
        // Both device lines are required, with the close at or after the open's end. Otherwise an
        // empty device is expected and the layout compare reports the difference.
        size_t sizetFrom = a_svTask.find(kDeviceOpen);
        size_t sizetTo = a_svTask.rfind(kDeviceClose);
        std::string szDevice;
        if (sizetFrom != std::string_view::npos && sizetTo != std::string_view::npos &&
            sizetTo >= sizetFrom + strlen(kDeviceOpen)) {
            sizetFrom += strlen(kDeviceOpen);
            szDevice = std::string(a_svTask.substr(sizetFrom, sizetTo - sizetFrom));
        }
        return "\t<monitorbegin>\n\t    <devicelist>\n" + std::string(kDeviceOpen) + szDevice + kDeviceClose +
               "\t    </devicelist>\n\t</monitorbegin>\n";
    }
    case ETask::SessionBegin:
        return "\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n"
               "\t\t<language>" + value("language") + "</language>\n\t</sessionbegin>\n";
    case ETask::RegisterCallback:
        return "\t<registercallback>\n\t\t<callbackname>" + value("callbackname") + "</callbackname>\n\t\t<functionptr>" +
               value("functionptr") + "</functionptr>\n\t\t<userargumentptr>" + value("userargumentptr") +
               "</userargumentptr>\n\t</registercallback>\n";
    case ETask::UserChanged:
        return "\t<userchanged>\n\t\t<loggedin>" + value("loggedin") + "</loggedin>\n\t\t<sessionid>" +
               value("sessionid") + "</sessionid>\n\t\t<username><![CDATA[" + value("username") +
               "]]></username>\n\t</userchanged>\n";
    default:
        return Empty(Name(a_etask));
    }
}

// Each list ends with nullptr. Other task kinds get a list holding only the terminator, so
// callers' loops run zero times.
const char *const *FieldsOf(ETask a_etask)
{
    static const char *const apszOpen[] = {"callername", "versioncallername", "devicefilename", nullptr};
    static const char *const apszSession[] = {"language", nullptr};
    static const char *const apszRegister[] = {"callbackname", "functionptr", "userargumentptr", nullptr};
    static const char *const apszUser[] = {"loggedin", "sessionid", "username", nullptr};
    static const char *const apszNone[] = {nullptr};
    switch (a_etask) {
    case ETask::InterfaceOpen:
        return apszOpen;
    case ETask::SessionBegin:
        return apszSession;
    case ETask::RegisterCallback:
        return apszRegister;
    case ETask::UserChanged:
        return apszUser;
    default:
        return apszNone;
    }
}

// Markup in a value must come as "&amp;", "&lt;" and "&gt;", in CDATA too.
bool Escaped(const std::string &a_sz)
{
    // For example, "a&amp;b" passes, while "a&b" and "a<b" fail; a lone "&" at the end fails too.
    for (size_t i = 0; i < a_sz.size(); ++i) {
        if (a_sz[i] == '<' || a_sz[i] == '>') {
            return false;
        }
        if (a_sz[i] == '&' && a_sz.compare(i, 5, "&amp;") != 0 && a_sz.compare(i, 4, "&lt;") != 0 &&
            a_sz.compare(i, 4, "&gt;") != 0) {
            return false;
        }
    }
    return true;
}

// "%p" as glibc writes it: "0x" and up to 16 hexadecimal digits.
bool IsPointerText(const std::string &a_sz)
{
    // "0x" is optional. For example, "0x7ffd12" passes, "0x" alone fails on empty digits, and 17
    // digits fail.
    std::string szDigits = a_sz.compare(0, 2, "0x") == 0 ? a_sz.substr(2) : a_sz;
    return !szDigits.empty() && szDigits.size() <= 16 &&
           szDigits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Checks each listed value in turn: pointer form for the two pointers, then control characters and
// escaping. It then checks a full open's callername and userchanged's loggedin, which must be
// "true" or "false".
std::string CheckValues(std::string_view a_svTask, ETask a_etask)
{
    for (const char *const *ppsz = FieldsOf(a_etask); *ppsz != nullptr; ++ppsz) {
        std::string szValue = SimTaskValue(a_svTask, *ppsz);
        bool blPointer = strcmp(*ppsz, "functionptr") == 0 || strcmp(*ppsz, "userargumentptr") == 0;
        if (blPointer && !IsPointerText(szValue)) {
            return std::string(*ppsz) + " '" + szValue + "' is not hexadecimal";
        }
        if (SimHasControl(szValue) || !Escaped(szValue)) {
            return std::string(*ppsz) + " not escaped: " + SimEscape(szValue);
        }
    }
    if (a_etask == ETask::InterfaceOpen && IsFullOpen(a_svTask) && SimTaskValue(a_svTask, "callername") != kCallerName) {
        return "callername is '" + SimTaskValue(a_svTask, "callername") + "', not '" + kCallerName + "'";
    }
    std::string szLoggedIn = SimTaskValue(a_svTask, "loggedin");
    if (a_etask == ETask::UserChanged && szLoggedIn != "true" && szLoggedIn != "false") {
        return "loggedin is '" + szLoggedIn + "'";
    }
    return std::string();
}

// interfaceopen and interfaceclose frame everything. The lock, session and callbacks need a full
// open; monitoring needs a short one. Callbacks register inside a locked session, buttonevent
// first, then connectionchange once. A second unlock passes only if it directly repeats the first
// unlock's identical text.
bool OrderAllows(const SimScannerState &a_state, ETask a_etask, std::string_view a_svTask, size_t a_sizetHash)
{
    bool blScanner = a_state.ekind == EKind::Scanner;
    bool blInSession = blScanner && a_state.blLocked && a_state.blSession;
    std::string szCallback = SimTaskValue(a_svTask, "callbackname");
    switch (a_etask) {
    case ETask::InterfaceOpen:
        return !a_state.blOpen;
    case ETask::InterfaceClose:
        return a_state.blOpen && !a_state.blSession && !a_state.blMonitoring;
    case ETask::ResourceLock:
        return blScanner && !a_state.blLocked;
    case ETask::ResourceUnlock:
        return blScanner && (a_state.blLocked || (a_state.nUnlocks == 1 && a_state.eLast == ETask::ResourceUnlock &&
                                                  a_state.sizetLast == a_sizetHash));
    case ETask::SessionBegin:
        return blScanner && a_state.blLocked && !a_state.blSession;
    case ETask::SessionEnd:
        return a_state.blSession;
    case ETask::SetOcpButtons:
        return blInSession;
    case ETask::RegisterCallback:
        return blInSession && ((szCallback == "buttonevent" && !a_state.blButton) ||
                               (szCallback == "connectionchange" && a_state.blButton && !a_state.blConnection));
    case ETask::MonitorBegin:
        return a_state.ekind == EKind::Http && !a_state.blMonitoring;
    case ETask::MonitorEnd:
    case ETask::UserChanged:
        return a_state.blMonitoring;
    case ETask::None:
        return false;
    }
    return false;
}

// Every call moves the caller's counter on; a fresh id is that counter, a
// resend repeats an earlier id with its text unchanged.
std::string CheckId(SimScannerState &a_state, uint64_t a_u64Id, size_t a_sizetHash)
{
    // The first id seen sets the counter. After that, every call expects counter+1 and moves the
    // counter, accepted or not. For example, after 5 and 6, a same-text resend of 5 passes, and
    // the next fresh id must be 8.
    uint64_t u64Expected = a_state.blIdSeen ? a_state.u64Counter + 1 : a_u64Id;
    a_state.blIdSeen = true;
    a_state.u64Counter = u64Expected;
    auto it = a_state.mapSent.find(a_u64Id);
    bool blResend = it != a_state.mapSent.end() && it->second == a_sizetHash;
    // Id 0 is never accepted.
    if (a_u64Id == 0 || (a_u64Id != u64Expected && !blResend)) {
        return SimFormat("id %llu out of sequence, expected %llu", static_cast<unsigned long long>(a_u64Id),
                         static_cast<unsigned long long>(u64Expected));
    }
    // Recorded only on acceptance; a resend writes the same hash again.
    a_state.mapSent[a_u64Id] = a_sizetHash;
    return std::string();
}

std::string CheckTask(SimScannerState &a_state, std::string_view a_svTask, ETask a_etask, uint64_t a_u64Id,
                      size_t a_sizetHash)
{
    std::string szProblem = CheckId(a_state, a_u64Id, a_sizetHash);
    if (!szProblem.empty()) {
        return szProblem;
    }
    if (a_etask == ETask::None) {
        return "unknown task: " + SimEscape(std::string(a_svTask.substr(SIM_TASK_HEADER, 40)));
    }
    // The earlier "busy" answer left the state unchanged, so the retry is not checked against the
    // order again.
    bool blRetry = a_state.setBusy.count(a_sizetHash) != 0;
    if (!blRetry && !OrderAllows(a_state, a_etask, a_svTask, a_sizetHash)) {
        return std::string(Name(a_etask)) + " out of order after " +
               (a_state.eLast == ETask::None ? "the load" : Name(a_state.eLast));
    }
    // The last eight bytes must be a line feed and "</task>".
    if (a_svTask.substr(a_svTask.size() - 8) != "\n</task>") {
        return "task does not end with a line feed and </task>";
    }
    if (a_etask != ETask::SetOcpButtons) {
        std::string szBody = Body(a_svTask, a_etask);
        // Plus 7 for "</task>", which here has no trailing line feed, unlike the body's own lines.
        szProblem = SimCompareLayout(a_svTask, SimTaskHeader(SIM_TASK_HEADER + szBody.size() + 7, a_u64Id) + szBody +
                                                   "</task>");
    }
    // Values are checked only once the layout matches.
    return szProblem.empty() ? CheckValues(a_svTask, a_etask) : szProblem;
}

// Runs before the checks, so even a rejected task's values reach the transcript.
void RecordFields(SimScannerState &a_state, std::string_view a_svTask, ETask a_etask)
{
    for (const char *const *ppsz = FieldsOf(a_etask); *ppsz != nullptr; ++ppsz) {
        a_state.transcript.Line(a_state.u32Call, std::string("field ") + *ppsz + "=" +
                                                     SimEscape(SimTaskValue(a_svTask, *ppsz)));
    }
}

// A trigger line reads "name value". For example, "buttonevent 3 scans" sends button number "3"
// with a device record of folder "scans". "connectionchange" needs "true" or "false". The callback
// is copied under mutexCallbacks and called after the lock is released.
void Fire(SimScannerState &a_state, const std::string &a_szLine)
{
    size_t sizetSpace = a_szLine.find(' ');
    std::string szName = a_szLine.substr(0, sizetSpace);
    std::string szValue = sizetSpace == std::string::npos ? std::string() : a_szLine.substr(sizetSpace + 1);
    bool blButton = szName == "buttonevent";
    if ((!blButton && szName != "connectionchange") || szValue.empty() ||
        (!blButton && szValue != "true" && szValue != "false")) {
        a_state.transcript.Violation(0, "unknown trigger line: " + a_szLine);
        return;
    }
    SimCallback callback;
    {
        std::lock_guard<std::mutex> lock(a_state.mutexCallbacks);
        callback = blButton ? a_state.callbackButton : a_state.callbackConnection;
    }
    if (callback.pvFunction == nullptr) {
        a_state.transcript.Line(0, "callback " + szName + " not registered");
        return;
    }
    // "buttonevent <number> <folder>" hands the caller a device record of
    // that folder, as a library that knows its scanner does.
    std::string szFolder;
    size_t sizetFolder = blButton ? szValue.find(' ') : std::string::npos;
    if (sizetFolder != std::string::npos) {
        szFolder = szValue.substr(sizetFolder + 1);
        szValue.resize(sizetFolder);
    }
    // The folder must fit with its terminator. osusbfind starts zeroed, so copying only the
    // characters leaves it terminated.
    if (szFolder.size() >= sizeof(OsUsbFind::szFolder)) {
        a_state.transcript.Violation(0, "trigger folder too long: " + a_szLine);
        return;
    }
    std::string szText = "<callbackname>" + szName + "</callbackname>\n<userargumentptr>" + callback.szUser +
                         "</userargumentptr>\n" +
                         (blButton ? "<buttonnumber>" + szValue + "</buttonnumber>\n"
                                   : "<deviceonline>" + szValue + "</deviceonline>\n");
    a_state.transcript.Line(0, "callback " + szName + " " + SimEscape(szValue));
    if (blButton) {
        OsUsbFind osusbfind{};
        szFolder.copy(osusbfind.szFolder, szFolder.size());
        // Without a folder the button callback gets a null device record.
        reinterpret_cast<PFNBUTTONEVENT>(callback.pvFunction)(szText.c_str(),
                                                                szFolder.empty() ? nullptr : &osusbfind);
    } else {
        reinterpret_cast<PFNCONNECTIONCHANGE>(callback.pvFunction)(szText.c_str());
    }
    a_state.transcript.Line(0, "callback " + szName + " returned");
}

// Whole lines appended to the trigger file since the last look.
void FireAppended(SimScannerState &a_state)
{
    // The file is reopened at every poll, and nothing fires while it is absent.
    FILE *pfile = a_state.szTrigger.empty() ? nullptr : fopen(a_state.szTrigger.c_str(), "rb");
    if (pfile == nullptr) {
        return;
    }
    char *pszLine = nullptr;
    size_t sizetLine = 0;
    ssize_t sizetRead = 0;
    fseeko(pfile, a_state.offTrigger, SEEK_SET);
    // Only lines ending in a line feed are consumed. A partial last line leaves the offset where
    // it is, so it is read again whole at a later poll. The stop flag is checked before each line.
    while (!a_state.blStop.load() && (sizetRead = getline(&pszLine, &sizetLine, pfile)) > 0 &&
           pszLine[sizetRead - 1] == '\n') {
        a_state.offTrigger += sizetRead;
        Fire(a_state, std::string(pszLine, static_cast<size_t>(sizetRead - 1)));
    }
    free(pszLine);
    fclose(pfile);
}

void TriggerThread(SimScannerState *a_pstate)
{
    // Sleeps before each look, so a stop takes effect within one poll plus any callback still
    // running.
    while (!a_pstate->blStop.load()) {
        usleep(kTriggerPoll);
        FireAppended(*a_pstate);
    }
}

// Only one thread runs; a second registration reuses it.
void StartThread(SimScannerState &a_state)
{
    if (a_state.thread.joinable()) {
        return;
    }
    a_state.blStop = false;
    a_state.thread = std::thread(TriggerThread, &a_state);
    a_state.transcript.Line(a_state.u32Call, "thread started");
}

// Callbacks and their flags are cleared even when no thread runs. The join waits for any callback
// in progress to return.
void StopThread(SimScannerState &a_state, uint32_t a_u32Call, const char *a_pszAt)
{
    {
        std::lock_guard<std::mutex> lock(a_state.mutexCallbacks);
        a_state.callbackButton = SimCallback{};
        a_state.callbackConnection = SimCallback{};
    }
    a_state.blButton = a_state.blConnection = false;
    if (!a_state.thread.joinable()) {
        return;
    }
    a_state.blStop = true;
    a_state.thread.join();
    a_state.transcript.Line(a_u32Call, std::string("thread joined at ") + a_pszAt);
}

// strtoull with base 16 also accepts the "0x" prefix that IsPointerText allows.
void Register(SimScannerState &a_state, std::string_view a_svTask)
{
    bool blButton = SimTaskValue(a_svTask, "callbackname") == "buttonevent";
    SimCallback callback;
    callback.pvFunction = reinterpret_cast<void *>(strtoull(SimTaskValue(a_svTask, "functionptr").c_str(), nullptr, 16));
    callback.szUser = SimTaskValue(a_svTask, "userargumentptr");
    {
        std::lock_guard<std::mutex> lock(a_state.mutexCallbacks);
        (blButton ? a_state.callbackButton : a_state.callbackConnection) = callback;
    }
    (blButton ? a_state.blButton : a_state.blConnection) = true;
    StartThread(a_state);
}

// What a task that was answered without busy changes.
void Advance(SimScannerState &a_state, std::string_view a_svTask, ETask a_etask, bool a_blSuccess)
{
    switch (a_etask) {
    case ETask::InterfaceOpen:
        a_state.blOpen = true;
        a_state.ekind = IsFullOpen(a_svTask) ? EKind::Scanner : EKind::Http;
        break;
    case ETask::InterfaceClose:
        StopThread(a_state, a_state.u32Call, Name(a_etask));
        // Closing resets every flag, and the next task must be a fresh interfaceopen.
        a_state.blOpen = a_state.blSession = a_state.blMonitoring = a_state.blLocked = false;
        a_state.ekind = EKind::None;
        break;
    case ETask::ResourceLock:
        // The lock holds only on a "success" reply, and the unlock count restarts.
        a_state.blLocked = a_blSuccess;
        a_state.nUnlocks = 0;
        break;
    case ETask::ResourceUnlock:
        // An unlock while locked gives 1. The one allowed repeat, made while unlocked, gives 2, so
        // a third unlock is refused.
        a_state.nUnlocks = a_state.blLocked ? 1 : 2;
        a_state.blLocked = false;
        break;
    case ETask::SessionBegin:
        a_state.blSession = true;
        break;
    case ETask::SessionEnd:
        StopThread(a_state, a_state.u32Call, Name(a_etask));
        a_state.blSession = a_state.blLocked = false;
        break;
    case ETask::RegisterCallback:
        if (a_blSuccess) {
            Register(a_state, a_svTask);
        }
        break;
    case ETask::MonitorBegin:
        a_state.blMonitoring = true;
        break;
    case ETask::MonitorEnd:
        StopThread(a_state, a_state.u32Call, Name(a_etask));
        a_state.blMonitoring = false;
        break;
    default:
        break;
    }
}

// Same single buffer for every reply.
const char *Reply(const std::string &a_szText)
{
    return SimReplyCopy(g_achReply, kMaxReply, a_szText);
}

// "busy" for the first scripted calls of the task, then the scripted reply
// of this call of it, "success" by default.
std::string ScenarioReply(SimScannerState &a_state, ETask a_etask)
{
    uint32_t u32Load = a_state.transcript.LoadNumber();
    std::string szKey = std::string("scanner.") + Name(a_etask) + ".";
    // Busy calls count too. For example, with busy set to 2, calls 1 and 2 are busy and call 3
    // looks up the reply scripted for call 3.
    uint32_t u32Count = ++a_state.au32Tasks[static_cast<int>(a_etask) - 1];
    if (u32Count <= a_state.scenario.Number(szKey + "busy", u32Load, 0, 0)) {
        return "busy";
    }
    const std::string *pszReply = a_state.scenario.Find(szKey + "reply", u32Load, u32Count);
    return pszReply != nullptr ? *pszReply : "success";
}

// Overlap is reported but the call is still answered. The hash of the whole text identifies
// resends, busy retries and repeated unlocks. A "busy" reply changes no state except eLast.
const char *Answer(SimScannerState &a_state, const char *a_pszTask, bool a_blOverlap)
{
    ++a_state.u32Call;
    if (a_blOverlap) {
        a_state.transcript.Violation(a_state.u32Call, "call while another call is inside");
    }
    std::string_view svTask;
    if (!SimTaskView(a_state.transcript, a_state.u32Call, a_pszTask, &svTask)) {
        return Reply(SimReadyReply("fail"));
    }
    // Identical texts give identical hashes, which CheckId, CheckTask and OrderAllows compare.
    size_t sizetHash = std::hash<std::string_view>{}(svTask);
    uint64_t u64Id = 0;
    std::string szProblem = SimCheckTaskHeader(svTask, u64Id);
    ETask etask = szProblem.empty() ? TaskOf(svTask) : ETask::None;
    a_state.transcript.Line(a_state.u32Call, SimFormat("task %s id=%llu bytes=%zu", Name(etask),
                                                       static_cast<unsigned long long>(u64Id), svTask.size()));
    if (szProblem.empty()) {
        RecordFields(a_state, svTask, etask);
        szProblem = CheckTask(a_state, svTask, etask, u64Id, sizetHash);
    }
    if (!szProblem.empty()) {
        a_state.transcript.Violation(a_state.u32Call, szProblem);
        a_state.transcript.Line(a_state.u32Call, "reply fail");
        // A task that ends something ends the callbacks even out of order.
        if (etask == ETask::SessionEnd || etask == ETask::InterfaceClose || etask == ETask::MonitorEnd) {
            StopThread(a_state, a_state.u32Call, Name(etask));
        }
        return Reply(SimReadyReply("fail"));
    }
    std::string szReply = ScenarioReply(a_state, etask);
    a_state.transcript.Line(a_state.u32Call, "reply " + szReply);
    if (szReply == "busy") {
        a_state.setBusy.insert(sizetHash);
    } else {
        a_state.setBusy.erase(sizetHash);
        Advance(a_state, svTask, etask, szReply == "success");
    }
    // Updated even after "busy", so a repeated unlock must directly follow the first one.
    a_state.eLast = etask;
    a_state.sizetLast = sizetHash;
    a_state.blThrow = szReply == "throw";
    // "null" and "throw" both return nullptr; for "throw" the entry point raises instead.
    return szReply == "null" || szReply == "throw" ? nullptr : Reply(SimReadyReply(szReply.c_str()));
}

__attribute__((constructor)) void SimScannerLoad()
{
    g_psimscanner = new SimScannerState();
    // The library name labels the transcript, and kReportsProblems is true for any build not named
    // "scanner".
    SimLoadLibrary(g_psimscanner->scenario, g_psimscanner->transcript, SIM_ENTRY_LIBRARY, kReportsProblems);
    g_psimscanner->szTrigger = g_psimscanner->scenario.Text("scanner.trigger", 0, "");
    // Only lines appended after the load fire.
    struct stat st;
    // Offset stays 0 if the file does not exist yet, so everything written to it later fires.
    if (!g_psimscanner->szTrigger.empty() && stat(g_psimscanner->szTrigger.c_str(), &st) == 0) {
        g_psimscanner->offTrigger = st.st_size;
    }
}

__attribute__((destructor)) void SimScannerUnload()
{
    if (g_psimscanner == nullptr) {
        return;
    }
    // The thread writes to the transcript, so it is joined before the transcript closes.
    StopThread(*g_psimscanner, 0, "unload");
    g_psimscanner->transcript.Line(0, "unload");
    g_psimscanner->transcript.Close();
    delete g_psimscanner;
    g_psimscanner = nullptr;
}

} // namespace

const char *SimScannerEntry(const char *a_pszTask)
{
    if (g_psimscanner == nullptr) {
        return nullptr;
    }
    SimScannerState &state = *g_psimscanner;
    // Counted before taking the lock, so a second caller sees overlap even while it waits.
    bool blOverlap = state.nInside.fetch_add(1) != 0;
    const char *pszReply = nullptr;
    bool blThrow = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        pszReply = Answer(state, a_pszTask, blOverlap);
        // The flag is read and cleared under the lock, and raised only after the lock is released.
        blThrow = std::exchange(state.blThrow, false);
    }
    state.nInside.fetch_sub(1);
    // Raised only here, once the frames built without exceptions are gone.
    if (blThrow) {
        SimThrow("simulated scanner failure");
    }
    return pszReply;
}

// The device library's exported name; DeviceEventHttp reaches the same code in the event library.
extern "C" __attribute__((visibility("default"))) const char *ScannerEntry(const char *a_pszTask)
{
    return SimScannerEntry(a_pszTask);
}
