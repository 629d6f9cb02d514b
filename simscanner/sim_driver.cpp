// The simulated scanner driver: answers the installer's task documents and,
// like a real driver, reads the package file itself. Every task is checked
// against the task layout with this file's own small code, so that a fault
// in the installer's writer is not mirrored here.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sim_scenario.h"
#include "sim_task.h"
#include "sim_throw.h"
#include "sim_transcript.h"

// The process environment, which RecordArguments walks at load to copy into the transcript every
// entry that begins with kArgumentsVariable.
extern char **environ;

namespace {

// Length of the fixed task header; the task's own opening tag must start right after it with
// "\t<", as TaskOf requires.
constexpr size_t kHeaderLength = SIM_TASK_HEADER;
// Largest reply handed back. ReadReplyFile rejects reply files above it, and g_achReply is one
// byte longer.
constexpr size_t kMaxReply = 65536;
// Read size of the package copy in RunDownload, so a large package is never held whole in memory.
constexpr size_t kCopyBlock = 1024 * 1024;
constexpr const char *kArgumentsVariable = "ZVS_OSSERVICESARGUMENTS";

// The values follow the order of kTaskNames, so casting one to int gives its name's index; None is
// index 0 with an empty name.
enum class ETask { None, InterfaceOpen, SessionBegin, DownloadBegin, DownloadRun, DownloadEnd, SessionEnd, InterfaceClose };

// Unknown: a reply from a file, which the installer may read either way.
enum class EOutcome { Success, Fail, Unknown };

// Entry i names ETask value i. TaskOf searches from index 1, so the empty name of None can never
// match a tag.
const char *const kTaskNames[] = {"",           "interfaceopen", "sessionbegin",  "downloadbegin",
                                  "downloadrun", "downloadend",  "sessionend",    "interfaceclose"};

// Values of a task exactly as SimTaskValue returns them. They are kept as text so Body can rebuild
// the expected task byte for byte before any value is parsed.
struct SimFields {
    std::string szCallerName;
    std::string szVersionCallerName;
    std::string szLogging;
    std::string szLoggingLevel;
    std::string szFileName;
    std::string szDataSize;
    std::string szDataOffset;
};

// State for one load of the library. u32Call numbers transcript lines. u64LastId, eLast and
// eLastOutcome drive the id and order checks. szFileName and u64DataSize are set only by a passing
// downloadbegin and read by RunDownload.
struct SimDriverState {
    CSimScenario scenario;
    CSimTranscript transcript;
    uint32_t u32Call = 0;
    uint64_t u64LastId = 0;
    ETask eLast = ETask::None;
    EOutcome eLastOutcome = EOutcome::Success;
    std::string szFileName;
    uint64_t u64DataSize = 0;
    // Raised by the entry point once this file's frames, built without
    // exceptions and so without clean-up on the way, are gone.
    bool blThrow = false;
};

// Created by SimDriverLoad and deleted by SimDriverUnload; while it is null, DriverEntry answers
// nullptr.
SimDriverState *g_psimdriver = nullptr;

// The reply stays valid until the next call, as the entry point promises.
char g_achReply[kMaxReply + 1];

// Gives an empty string for None, so callers print "?" or "the load" instead of calling it with
// None.
const char *Name(ETask a_etask)
{
    return kTaskNames[static_cast<int>(a_etask)];
}

// Indentation for a line of the expected text: one tab per level of depth.
std::string Tabs(int a_nDepth)
{
    return std::string(static_cast<size_t>(a_nDepth), '\t');
}

std::string Begin(int a_nDepth, const char *a_pszName)
{
    return Tabs(a_nDepth) + "<" + a_pszName + ">\n";
}

std::string End(int a_nDepth, const char *a_pszName)
{
    return Tabs(a_nDepth) + "</" + a_pszName + ">\n";
}

std::string Value(int a_nDepth, const char *a_pszName, const std::string &a_szValue)
{
    // A one-line element, for example Value(3, "logging", "on") gives three tabs, then
    // "<logging>on</logging>" and a line feed.
    return Tabs(a_nDepth) + "<" + a_pszName + ">" + a_szValue + "</" + a_pszName + ">\n";
}

// A value that a parser would read as markup or as an entity comes as CDATA.
std::string Text(const std::string &a_szValue)
{
    // For example "a&b" is expected as "<![CDATA[a&b]]>", while "abc" is expected bare.
    return a_szValue.find_first_of("<>&") == std::string::npos ? a_szValue : "<![CDATA[" + a_szValue + "]]>";
}

// Rebuilds the whole text expected after the header, using the task's own values, so
// SimCompareLayout only finds differences in the fixed parts, indentation or quoting. Tasks other
// than the three listed get an empty element.
std::string Body(ETask a_etask, const SimFields &a_fields)
{
    std::string sz;
    switch (a_etask) {
    case ETask::InterfaceOpen:
        sz = Value(2, "callername", a_fields.szCallerName) +
             Value(2, "versioncallername", a_fields.szVersionCallerName) + Begin(2, "debug") +
             Value(3, "logging", a_fields.szLogging) + Value(3, "logginglevel", a_fields.szLoggingLevel) +
             Value(3, "imagesfromscanner", "off") + Value(3, "imagestoapp", "off") + End(2, "debug") +
             Begin(2, "simulate") + Value(3, "simulation", "false") + End(2, "simulate");
        break;
    case ETask::SessionBegin:
        sz = Value(2, "monitorbuttonevents", "false") + Value(2, "language", "auto") + Value(2, "ui", "none") +
             Begin(2, "profileitem") + Value(3, "value", "<![CDATA[Default]]>") + End(2, "profileitem") +
             Value(2, "compressionallowed", "true");
        break;
    case ETask::DownloadBegin:
        sz = Begin(2, "datafile") + Value(3, "filename", Text(a_fields.szFileName)) +
             Value(3, "datasize", a_fields.szDataSize) + Value(3, "dataoffset", a_fields.szDataOffset) +
             End(2, "datafile");
        break;
    default:
        break;
    }
    // The task element opens and closes at depth 1, and the text ends with "</task>" and a line
    // feed.
    return Begin(1, Name(a_etask)) + sz + End(1, Name(a_etask)) + "</task>\n";
}

ETask TaskOf(std::string_view a_svTask)
{
    // At least one byte must follow "\t<". For example, with a header of H bytes, a text of H+2
    // bytes is None.
    if (a_svTask.size() <= kHeaderLength + 2 || a_svTask.substr(kHeaderLength, 2) != "\t<") {
        return ETask::None;
    }
    std::string_view svRest = a_svTask.substr(kHeaderLength + 2);
    // The name runs up to the first ">\n". If there is none, the loop condition fails at once and
    // the result is None.
    size_t sizetEnd = svRest.find(">\n");
    for (int i = 1; i < static_cast<int>(std::size(kTaskNames)) && sizetEnd != std::string_view::npos; ++i) {
        if (svRest.substr(0, sizetEnd) == kTaskNames[i]) {
            return static_cast<ETask>(i);
        }
    }
    return ETask::None;
}

// Order rules: after each task, only the listed successors pass. Unknown counts as both ok and
// failed. For example, after interfaceopen, Success allows only sessionbegin, Fail only
// sessionend, and Unknown (a reply file) either. Nothing may follow interfaceclose.
bool Allowed(ETask a_etaskLast, EOutcome a_eoutcome, ETask a_etask)
{
    bool blOk = a_eoutcome != EOutcome::Fail;
    bool blFailed = a_eoutcome != EOutcome::Success;
    switch (a_etaskLast) {
    case ETask::None:
        return a_etask == ETask::InterfaceOpen;
    case ETask::InterfaceOpen:
        return (blOk && a_etask == ETask::SessionBegin) || (blFailed && a_etask == ETask::SessionEnd);
    case ETask::SessionBegin:
        return (blOk && a_etask == ETask::DownloadBegin) || a_etask == ETask::SessionEnd;
    case ETask::DownloadBegin:
        return (blOk && a_etask == ETask::DownloadRun) || (blFailed && a_etask == ETask::SessionEnd);
    case ETask::DownloadRun:
        return a_etask == ETask::DownloadEnd;
    case ETask::DownloadEnd:
        return a_etask == ETask::SessionEnd;
    case ETask::SessionEnd:
        return a_etask == ETask::InterfaceClose;
    case ETask::InterfaceClose:
        return false;
    }
    return false;
}

// All seven values are fetched for every task; Body and RecordFields use only those the task kind
// carries.
SimFields ExtractFields(std::string_view a_svTask)
{
    SimFields fields;
    fields.szCallerName = SimTaskValue(a_svTask, "callername");
    fields.szVersionCallerName = SimTaskValue(a_svTask, "versioncallername");
    fields.szLogging = SimTaskValue(a_svTask, "logging");
    fields.szLoggingLevel = SimTaskValue(a_svTask, "logginglevel");
    fields.szFileName = SimTaskValue(a_svTask, "filename");
    fields.szDataSize = SimTaskValue(a_svTask, "datasize");
    fields.szDataOffset = SimTaskValue(a_svTask, "dataoffset");
    return fields;
}

// Taken by value, so lowering the copy leaves the caller's string alone. "0" maps to "off", "1" to
// "on", and anything else, empty included, to "custom".
std::string ExpectedLogging(std::string a_szLevel)
{
    for (char &ch : a_szLevel) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    return a_szLevel == "0" ? "off" : a_szLevel == "1" ? "on" : "custom";
}

// Gives an empty string when the task passes, otherwise the first problem found.
std::string CheckInterfaceOpen(const SimFields &a_fields)
{
    if (a_fields.szCallerName != "flashtender") {
        return "callername is '" + a_fields.szCallerName + "', not 'flashtender'";
    }
    std::string szExpected = ExpectedLogging(a_fields.szLoggingLevel);
    if (a_fields.szLogging != szExpected) {
        return "logging '" + a_fields.szLogging + "' does not fit logginglevel '" + a_fields.szLoggingLevel +
               "' (expected '" + szExpected + "')";
    }
    return std::string();
}

// Checks run in order: full path, digit count, a regular file, equal size. Only a task that passes
// all of them stores the file and size for RunDownload.
std::string CheckDownloadBegin(SimDriverState &a_state, const SimFields &a_fields)
{
    if (a_fields.szFileName.empty() || a_fields.szFileName[0] != '/') {
        return "filename '" + a_fields.szFileName + "' is not a full path";
    }
    // At most 19 digits keeps the value inside uint64_t: 9,999,999,999,999,999,999 is below 2^64,
    // about 1.8×10^19.
    if (!SimDigits(a_fields.szDataSize) || a_fields.szDataSize.size() > 19) {
        return "datasize '" + a_fields.szDataSize + "' is not a size";
    }
    struct stat st;
    // stat follows links. A directory or other non-regular file is reported as not existing.
    if (stat(a_fields.szFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "package file '" + a_fields.szFileName + "' does not exist";
    }
    uint64_t u64DataSize = SimDigitsValue(a_fields.szDataSize);
    if (static_cast<uint64_t>(st.st_size) != u64DataSize) {
        return SimFormat("datasize %llu differs from the file's size %lld", static_cast<unsigned long long>(u64DataSize),
                         static_cast<long long>(st.st_size));
    }
    a_state.szFileName = a_fields.szFileName;
    a_state.u64DataSize = u64DataSize;
    return std::string();
}

// Writes one "field name=value" line per value of this task kind, escaped and in body order. Other
// task kinds write nothing.
void RecordFields(SimDriverState &a_state, ETask a_etask, const SimFields &a_fields)
{
    std::vector<std::pair<const char *, const std::string *>> afields;
    if (a_etask == ETask::InterfaceOpen) {
        afields = {{"callername", &a_fields.szCallerName},
                   {"versioncallername", &a_fields.szVersionCallerName},
                   {"logging", &a_fields.szLogging},
                   {"logginglevel", &a_fields.szLoggingLevel}};
    } else if (a_etask == ETask::DownloadBegin) {
        afields = {{"filename", &a_fields.szFileName},
                   {"datasize", &a_fields.szDataSize},
                   {"dataoffset", &a_fields.szDataOffset}};
    }
    for (const auto &field : afields) {
        a_state.transcript.Line(a_state.u32Call, std::string("field ") + field.first + "=" + SimEscape(*field.second));
    }
}

// Checks run in this order, and the first problem found is returned: known task, order, id,
// layout, control characters, then the checks for interfaceopen and downloadbegin. Fields are
// recorded before the layout check, so a malformed task still leaves its values in the transcript.
std::string CheckTask(SimDriverState &a_state, std::string_view a_svTask, ETask a_etask, uint64_t a_u64Id)
{
    if (a_etask == ETask::None) {
        // Shows at most 40 bytes of the text after the header.
        return "unknown task: " + std::string(a_svTask.substr(kHeaderLength, 40));
    }
    if (!Allowed(a_state.eLast, a_state.eLastOutcome, a_etask)) {
        return std::string(Name(a_etask)) + " out of order after " +
               (a_state.eLast == ETask::None ? "the load" : Name(a_state.eLast));
    }
    // interfaceopen restarts the ids at 1; every other task must be the last id plus one. For
    // example, after id 4 the next task must carry 5.
    uint64_t u64Expected = a_etask == ETask::InterfaceOpen ? 1 : a_state.u64LastId + 1;
    if (a_u64Id != u64Expected) {
        return SimFormat("id %llu, expected %llu", static_cast<unsigned long long>(a_u64Id),
                         static_cast<unsigned long long>(u64Expected));
    }
    SimFields fields = ExtractFields(a_svTask);
    RecordFields(a_state, a_etask, fields);
    std::string szBody = Body(a_etask, fields);
    // The expected text is a header built for the full length (header plus body) and the task's
    // id, followed by the rebuilt body.
    std::string szProblem = SimCompareLayout(a_svTask, SimTaskHeader(kHeaderLength + szBody.size(), a_u64Id) + szBody);
    if (!szProblem.empty()) {
        return szProblem;
    }
    // Only these four values are scanned for control characters.
    for (const std::string *psz : {&fields.szCallerName, &fields.szVersionCallerName, &fields.szLoggingLevel,
                                   &fields.szFileName}) {
        if (SimHasControl(*psz)) {
            return "control character in a value: " + SimEscape(*psz);
        }
    }
    if (a_etask == ETask::InterfaceOpen) {
        return CheckInterfaceOpen(fields);
    }
    if (a_etask == ETask::DownloadBegin) {
        return CheckDownloadBegin(a_state, fields);
    }
    return std::string();
}

// Copies the announced file to the received-package file, as a driver
// would send it; false when the file is gone or no longer of its size.
bool RunDownload(SimDriverState &a_state, std::string &a_szViolation)
{
    // The size is checked with fstat on the open descriptor, so it belongs to the same file that
    // is then read. A missing or resized file leaves only a transcript line, not a violation.
    int fdIn = open(a_state.szFileName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fdIn < 0 || fstat(fdIn, &st) != 0 || static_cast<uint64_t>(st.st_size) != a_state.u64DataSize) {
        if (fdIn >= 0) {
            close(fdIn);
        }
        a_state.transcript.Line(a_state.u32Call, "package file gone or changed: " + SimEscape(a_state.szFileName));
        return false;
    }
    // An empty "received" path means the package is still read and counted but written nowhere.
    std::string szReceived = a_state.scenario.Text("received", 0, "");
    int fdOut = szReceived.empty() ? -1 : open(szReceived.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // An output that cannot be opened is a violation, but reading continues, so the byte count is
    // still recorded.
    if (!szReceived.empty() && fdOut < 0) {
        a_szViolation = "cannot write the received package " + szReceived + ": " + strerror(errno);
    }
    std::vector<char> achBlock(kCopyBlock);
    uint64_t u64Copied = 0;
    ssize_t sizetRead = 0;
    // The loop ends on end of file (0) or an error (-1). sizetRead keeps that last result for the
    // return check.
    while ((sizetRead = read(fdIn, achBlock.data(), achBlock.size())) > 0) {
        u64Copied += static_cast<uint64_t>(sizetRead);
        // A short write records a violation but does not stop the copy.
        if (fdOut >= 0 && write(fdOut, achBlock.data(), static_cast<size_t>(sizetRead)) != sizetRead) {
            a_szViolation = "cannot write the received package " + szReceived;
        }
    }
    close(fdIn);
    if (fdOut >= 0) {
        close(fdOut);
    }
    a_state.transcript.Line(a_state.u32Call, SimFormat("received %llu bytes", static_cast<unsigned long long>(u64Copied)));
    // Succeeds only if reading ended at end of file and the count equals the size checked at
    // downloadbegin. For example, a file that grew after fstat gives a larger count and fails.
    return sizetRead == 0 && u64Copied == a_state.u64DataSize;
}

// Every reply goes through the one static buffer, so a pointer stays valid only until the next
// call replaces it.
const char *Reply(const std::string &a_szText)
{
    return SimReplyCopy(g_achReply, kMaxReply, a_szText);
}

// Reads up to kMaxReply+1 bytes. Getting all of them means the file is too large: 65537 bytes
// fail, while 65536 pass.
bool ReadReplyFile(const std::string &a_szPath, std::string &a_szText)
{
    FILE *pfile = fopen(a_szPath.c_str(), "rb");
    if (pfile == nullptr) {
        return false;
    }
    a_szText.assign(kMaxReply + 1, '\0');
    a_szText.resize(fread(a_szText.data(), 1, a_szText.size(), pfile));
    fclose(pfile);
    return a_szText.size() <= kMaxReply;
}

// The reply the scenario asks for after a task that passed every check.
const char *ScenarioReply(SimDriverState &a_state, ETask a_etask, EOutcome &a_eoutcome)
{
    // The load number selects this load's entries under "driver.<task>.replyfile" and
    // "driver.<task>.reply". The reply defaults to "success".
    uint32_t u32Load = a_state.transcript.LoadNumber();
    std::string szKey = std::string("driver.") + Name(a_etask) + ".";
    const std::string *pszFile = a_state.scenario.Find(szKey + "replyfile", u32Load);
    std::string szReply = a_state.scenario.Text(szKey + "reply", u32Load, "success");
    // A reply file takes precedence over a scripted reply. Its text is returned as it stands, with
    // outcome Unknown, since either reading is possible.
    if (pszFile != nullptr) {
        std::string szText;
        if (!ReadReplyFile(*pszFile, szText)) {
            a_state.transcript.Violation(a_state.u32Call, "reply file missing or larger than 65536 bytes: " + *pszFile);
            a_eoutcome = EOutcome::Fail;
            a_state.transcript.Line(a_state.u32Call, "reply fail");
            return Reply(SimReadyReply("fail"));
        }
        a_eoutcome = EOutcome::Unknown;
        a_state.transcript.Line(a_state.u32Call, "reply file " + SimEscape(*pszFile));
        return Reply(szText);
    }
    a_state.transcript.Line(a_state.u32Call, "reply " + szReply);
    // With "throw", DriverEntry raises after Answer returns, so this reply never reaches the
    // caller.
    a_state.blThrow = szReply == "throw";
    // Every reply other than "success", including "busy" and "null", counts as Fail for the order
    // rules.
    a_eoutcome = szReply == "success" ? EOutcome::Success : EOutcome::Fail;
    return szReply == "null" ? nullptr : Reply(SimReadyReply(szReply.c_str()));
}

// Counts the call, then checks the header. A known task goes through CheckTask. downloadrun also
// needs RunDownload to succeed. Only then does the scenario's reply apply. A text that cannot be
// viewed returns "fail" and leaves every piece of order state unchanged.
const char *Answer(SimDriverState &a_state, const char *a_pszTask)
{
    ++a_state.u32Call;
    std::string_view svTask;
    if (!SimTaskView(a_state.transcript, a_state.u32Call, a_pszTask, &svTask)) {
        return Reply(SimReadyReply("fail"));
    }
    uint64_t u64Id = 0;
    std::string szProblem = SimCheckTaskHeader(svTask, u64Id);
    ETask etask = szProblem.empty() ? TaskOf(svTask) : ETask::None;
    a_state.transcript.Line(a_state.u32Call, SimFormat("task %s id=%llu bytes=%zu", etask == ETask::None ? "?" : Name(etask),
                                                       static_cast<unsigned long long>(u64Id), svTask.size()));
    if (szProblem.empty()) {
        szProblem = CheckTask(a_state, svTask, etask, u64Id);
        // The id is stored even when CheckTask rejects the task, so the next task is expected to
        // carry this id plus one.
        a_state.u64LastId = u64Id;
    }
    EOutcome eoutcome = EOutcome::Fail;
    const char *pszReply = nullptr;
    std::string szViolation;
    if (!szProblem.empty()) {
        a_state.transcript.Violation(a_state.u32Call, szProblem);
        a_state.transcript.Line(a_state.u32Call, "reply fail");
        pszReply = Reply(SimReadyReply("fail"));
    } else if (etask == ETask::DownloadRun && !RunDownload(a_state, szViolation)) {
        a_state.transcript.Line(a_state.u32Call, "reply fail");
        pszReply = Reply(SimReadyReply("fail"));
    } else {
        pszReply = ScenarioReply(a_state, etask, eoutcome);
    }
    // A write problem from RunDownload is reported even when the copy itself counted as complete.
    if (!szViolation.empty()) {
        a_state.transcript.Violation(a_state.u32Call, szViolation);
    }
    // A rejected but recognised task still becomes eLast with outcome Fail, so order continues
    // from it. An unrecognised task leaves the order where it was.
    if (etask != ETask::None) {
        a_state.eLast = etask;
        a_state.eLastOutcome = eoutcome;
    }
    return pszReply;
}

// Load-time lines carry call number 0.
void RecordArguments(SimDriverState &a_state)
{
    for (char **ppsz = environ; ppsz != nullptr && *ppsz != nullptr; ++ppsz) {
        if (strncmp(*ppsz, kArgumentsVariable, strlen(kArgumentsVariable)) == 0) {
            a_state.transcript.Line(0, "env " + SimEscape(*ppsz, strlen(*ppsz)));
        }
    }
}

// Runs when the library loads, so the state and transcript exist before any call to DriverEntry.
__attribute__((constructor)) void SimDriverLoad()
{
    g_psimdriver = new SimDriverState();
    SimLoadLibrary(g_psimdriver->scenario, g_psimdriver->transcript, "driver");
    RecordArguments(*g_psimdriver);
}

// Closes the transcript only after its last line. The null check makes a repeated unload do
// nothing.
__attribute__((destructor)) void SimDriverUnload()
{
    if (g_psimdriver == nullptr) {
        return;
    }
    g_psimdriver->transcript.Line(0, "unload");
    g_psimdriver->transcript.Close();
    delete g_psimdriver;
    g_psimdriver = nullptr;
}

} // namespace

// The flag is cleared before raising, so the next call starts clear; the reply from Answer is
// dropped when raising.
extern "C" __attribute__((visibility("default"))) const char *DriverEntry(const char *a_pszTask)
{
    if (g_psimdriver == nullptr) {
        return nullptr;
    }
    const char *pszReply = Answer(*g_psimdriver, a_pszTask);
    if (g_psimdriver->blThrow) {
        g_psimdriver->blThrow = false;
        SimThrow("simulated driver failure");
    }
    return pszReply;
}
