// The simulated USB scanner: the I/O hook a session calls in place of the
// device while it runs a simulation. It keeps one request per pipe, lets
// scripted requests wait on the caller's own thread until their delay, the
// caller's time-out or a cancel, and writes what the session asked for, and
// every departure from the hook's contract, to the transcript. The session
// calls it from its client and interrupt threads, also while it closes, so
// every piece of state is under one lock.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim_scenario.h"
#include "sim_transcript.h"
#include "sim_usb.h"

namespace {

// Results the hook returns: kResultDone when a request finishes, kResultFail with a violation,
// kResultTimeout when the caller's time-out ends a wait, kResultGone for any call after the close,
// and kResultCancelled when a cancel or the close ends a request.
constexpr int32_t kResultDone = 0;
constexpr int32_t kResultFail = 1;
constexpr int32_t kResultTimeout = 5;
constexpr int32_t kResultGone = 7;
constexpr int32_t kResultCancelled = 8;

// A control request's command must be exactly this long; its bytes 6 and 7 hold the requested
// length.
constexpr uint32_t kSetupPacket = 8;
constexpr uint8_t kDeviceToHost = 0x80;
// Longer buffers are cut in the transcript and marked with "...".
constexpr size_t kShownBytes = 64;

// There is one of these per entry of kSimUsbOperations, at the same index, and it is touched only
// under SimUsbState's mutex.
struct SimUsbPipe {
    uint32_t u32Requests = 0; // this load's requests on the pipe, for "#<n>"
    bool blPending = false;   // a request waits
    bool blCancel = false;    // and is to end with 8
    bool blServing = false;   // interrupt pipe: its last read gave 0 or 5, so the session reads again
    bool blLatched = false;   // a cancel came between two such reads and ends the next one
};

// Holds one callback's arguments; the two opaque pointers are kept only as whether they were set.
struct SimUsbCall {
    uint32_t u32Call;
    int32_t nOperation;
    int32_t nCancel;
    const uint8_t *pu8Command;
    uint32_t u32CommandSize;
    uint8_t *pu8Data;
    uint32_t u32DataSize;
    int32_t nTimeoutMs;
    bool blRecord;
    bool blThread;
};

// What a call did, for its transcript line.
struct SimUsbOutcome {
    uint32_t u32Count = 0;
    std::string szOut;
    std::string szNote;
    std::vector<std::string> aszViolations;
};

// Holds the whole hook state, created when the library loads. The mutex guards every field, and
// the condition variable wakes waiting requests on a cancel or the close.
struct SimUsbState {
    CSimScenario scenario;
    CSimTranscript transcript;
    std::mutex mutex;
    std::condition_variable condition;
    // Numbers every call in the order it takes the lock.
    uint32_t u32Call = 0;
    bool blClosed = false;
    SimUsbPipe apipes[std::size(kSimUsbOperations)];
};

SimUsbState *g_psimusb = nullptr;

// Returning kResultFail lets a caller record the violation and return in one statement.
int32_t Violate(SimUsbOutcome &a_outcome, const std::string &a_szReason)
{
    a_outcome.aszViolations.push_back(a_szReason);
    return kResultFail;
}

std::string Shown(const uint8_t *a_pu8, size_t a_sizetLength)
{
    // A 100-byte buffer shows 128 hex digits followed by "...".
    std::string sz = SimHex(a_pu8, std::min(a_sizetLength, kShownBytes));
    return a_sizetLength > kShownBytes ? sz + "..." : sz;
}

uint32_t SetupLength(const SimUsbCall &a_call)
{
    // wLength is little-endian, so bytes 0x12, 0x00 give 18. This needs the 8-byte command that
    // CheckBuffers requires.
    return static_cast<uint32_t>(a_call.pu8Command[6] | (a_call.pu8Command[7] << 8));
}

bool DeviceToHost(const SimUsbOperation &a_operation, const SimUsbCall &a_call)
{
    if (a_operation.edirection == ESimUsbDirection::Control) {
        // Bit 7 of the setup packet's first byte, when set, means the device sends data.
        return (a_call.pu8Command[0] & kDeviceToHost) != 0;
    }
    // Event reads fill the buffer, as In reads do.
    return a_operation.edirection != ESimUsbDirection::Out;
}

// The bytes the request moves at most: a control request's wLength, else the
// data buffer.
uint32_t TransferLength(const SimUsbOperation &a_operation, const SimUsbCall &a_call)
{
    return a_operation.edirection == ESimUsbDirection::Control ? SetupLength(a_call) : a_call.u32DataSize;
}

std::string CheckBuffers(const SimUsbOperation &a_operation, const SimUsbCall &a_call)
{
    // The null checks come first, so the control checks below never read a null command.
    if (a_call.pu8Command == nullptr && a_call.u32CommandSize != 0) {
        return SimFormat("null command buffer of %u bytes", static_cast<unsigned>(a_call.u32CommandSize));
    }
    if (a_call.pu8Data == nullptr && a_call.u32DataSize != 0) {
        return SimFormat("null data buffer of %u bytes", static_cast<unsigned>(a_call.u32DataSize));
    }
    if (a_operation.edirection == ESimUsbDirection::Event && a_call.u32DataSize == 0) {
        return "interrupt read without a data buffer";
    }
    if (a_operation.edirection != ESimUsbDirection::Control) {
        return std::string();
    }
    if (a_call.u32CommandSize != kSetupPacket) {
        return SimFormat("control request with a %u-byte command, not an 8-byte setup packet",
                         static_cast<unsigned>(a_call.u32CommandSize));
    }
    // wLength may be smaller than the data buffer, but not larger.
    if (SetupLength(a_call) > a_call.u32DataSize) {
        return SimFormat("control request for %u bytes with a %u-byte data buffer",
                         static_cast<unsigned>(SetupLength(a_call)), static_cast<unsigned>(a_call.u32DataSize));
    }
    return std::string();
}

// Waits the delay (negative: until cancelled) within the caller's time-out
// (negative: no limit): 0 once the delay has passed, 5 when the time-out
// runs out first, 8 on a cancel.
int32_t Wait(SimUsbState &a_state, std::unique_lock<std::mutex> &a_lock, SimUsbPipe &a_pipe, const SimUsbCall &a_call,
             int64_t a_nDelayMs)
{
    // The shorter of delay and time-out decides. Delay 30 with time-out 50 waits 30 and gives 0;
    // delay 100 with time-out 50 waits 50 and gives 5; delay -1 with time-out -1 waits until a
    // cancel. A tie counts as the delay.
    bool blDelayFirst = a_nDelayMs >= 0 && (a_call.nTimeoutMs < 0 || a_nDelayMs <= a_call.nTimeoutMs);
    int64_t nWaitMs = blDelayFirst ? a_nDelayMs : a_call.nTimeoutMs;
    if (nWaitMs == 0) {
        // A zero wait returns at once, without a waiting line and without marking the pipe
        // pending, so a cancel at that moment finds nothing to end.
        return blDelayFirst ? kResultDone : kResultTimeout;
    }
    a_state.transcript.Line(a_call.u32Call, SimFormat("op=%d waiting", static_cast<int>(a_call.nOperation)));
    // The pipe is marked pending before the wait, which releases the lock, so a Cancel or Close on
    // another thread can find and end this request.
    a_pipe.blPending = true;
    auto cancelled = [&a_pipe] { return a_pipe.blCancel; };
    if (nWaitMs < 0) {
        // The predicate sends spurious wake-ups back to waiting; only blCancel ends an unlimited
        // wait.
        a_state.condition.wait(a_lock, cancelled);
    } else {
        a_state.condition.wait_until(a_lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs),
                                     cancelled);
    }
    bool blCancelled = a_pipe.blCancel;
    // Both flags are cleared so the pipe's next request starts without a stale cancel.
    a_pipe.blPending = a_pipe.blCancel = false;
    return blCancelled ? kResultCancelled : blDelayFirst ? kResultDone : kResultTimeout;
}

const std::string *Script(const SimUsbState &a_state, const SimUsbCall &a_call, const char *a_pszItem,
                          uint32_t a_u32Occurrence)
{
    // Entries are looked up by operation and item name, for this load number and the request's
    // occurrence on its pipe; null means the scenario has none.
    return a_state.scenario.Find(SimUsbKey(a_call.nOperation, a_pszItem), a_state.transcript.LoadNumber(),
                                 a_u32Occurrence);
}

// The scripted result, after the scripted wait. An interrupt read with no
// event to give waits as the device's would.
int32_t Scripted(SimUsbState &a_state, std::unique_lock<std::mutex> &a_lock, const SimUsbCall &a_call,
                 const SimUsbOperation &a_operation, SimUsbPipe &a_pipe, uint32_t a_u32Occurrence)
{
    const std::string *pszResult = Script(a_state, a_call, "result", a_u32Occurrence);
    bool blEventless = a_operation.edirection == ESimUsbDirection::Event &&
                       Script(a_state, a_call, "read", a_u32Occurrence) == nullptr;
    // Without a scripted result, an interrupt read with no event to give stays pending, and any
    // other request succeeds.
    std::string szResult = pszResult ? *pszResult : blEventless ? SIM_USB_PENDING : "0";
    uint32_t u32DelayMs = 0;
    const std::string *pszDelay = Script(a_state, a_call, "delay", a_u32Occurrence);
    if (pszDelay != nullptr) {
        SimParseNumber(*pszDelay, u32DelayMs);
    }
    // A pending result waits with no delay, so only the time-out or a cancel ends it, and its text
    // never reaches the parse below.
    int32_t nWaited = Wait(a_state, a_lock, a_pipe, a_call, szResult == SIM_USB_PENDING ? -1 : int64_t{u32DelayMs});
    uint32_t u32Result = 0;
    SimParseNumber(szResult, u32Result);
    // A time-out or cancel outranks the scripted result.
    return nWaited != kResultDone ? nWaited : static_cast<int32_t>(u32Result);
}

uint32_t Answer(const SimUsbState &a_state, const SimUsbCall &a_call, uint32_t a_u32Length, uint32_t a_u32Occurrence)
{
    std::vector<uint8_t> au8Answer;
    const std::string *pszAnswer = Script(a_state, a_call, "read", a_u32Occurrence);
    if (pszAnswer != nullptr) {
        SimParseHexBytes(*pszAnswer, au8Answer);
    }
    // At most the transfer length is copied; with no "read" entry the request succeeds with 0
    // bytes.
    auto u32Count = static_cast<uint32_t>(std::min<size_t>(au8Answer.size(), a_u32Length));
    if (u32Count != 0) {
        memcpy(a_call.pu8Data, au8Answer.data(), u32Count);
    }
    return u32Count;
}

uint32_t Taken(const SimUsbState &a_state, const SimUsbCall &a_call, uint32_t a_u32Length, uint32_t a_u32Occurrence)
{
    // Without a "count" entry the device takes the whole transfer; a scripted count is capped at
    // that length.
    uint32_t u32Count = a_u32Length;
    const std::string *pszCount = Script(a_state, a_call, "count", a_u32Occurrence);
    if (pszCount != nullptr) {
        SimParseNumber(*pszCount, u32Count);
    }
    return std::min(u32Count, a_u32Length);
}

int32_t Request(SimUsbState &a_state, std::unique_lock<std::mutex> &a_lock, const SimUsbCall &a_call, size_t a_sizetIndex,
                SimUsbOutcome &a_outcome)
{
    const SimUsbOperation &operation = kSimUsbOperations[a_sizetIndex];
    SimUsbPipe &pipe = a_state.apipes[a_sizetIndex];
    // A refused request takes no occurrence number and leaves the pipe's flags unchanged.
    std::string szProblem = CheckBuffers(operation, a_call);
    if (!szProblem.empty()) {
        return Violate(a_outcome, szProblem);
    }
    // Wait releases the lock, so another thread can reach the same pipe while a request is waiting
    // there.
    if (pipe.blPending) {
        return Violate(a_outcome, SimFormat("second request on operation %d (pipe %d) with one pending",
                                            static_cast<int>(operation.nOperation), static_cast<int>(operation.nPipe)));
    }
    uint32_t u32Occurrence = ++pipe.u32Requests;
    bool blIn = DeviceToHost(operation, a_call);
    uint32_t u32Length = TransferLength(operation, a_call);
    if (!blIn) {
        // Outgoing data is shown as it was handed in, before any wait.
        a_outcome.szOut = Shown(a_call.pu8Data, u32Length);
    }
    // A latched cancel ends this request with 8 at once, with no script lookup and no wait, though
    // the request still takes an occurrence number.
    int32_t nResult = pipe.blLatched ? kResultCancelled : Scripted(a_state, a_lock, a_call, operation, pipe, u32Occurrence);
    pipe.blLatched = false;
    // Only an interrupt read that ends with 0 or 5 leaves the pipe serving. A cancel or scripted
    // failure clears the flag, so a later cancel with nothing pending is a violation.
    pipe.blServing = operation.edirection == ESimUsbDirection::Event &&
                     (nResult == kResultDone || nResult == kResultTimeout);
    if (nResult == kResultDone) {
        // Bytes are counted only for a request that succeeded.
        a_outcome.u32Count = blIn ? Answer(a_state, a_call, u32Length, u32Occurrence)
                                  : Taken(a_state, a_call, u32Length, u32Occurrence);
    }
    return nResult;
}

int32_t Cancel(SimUsbState &a_state, size_t a_sizetIndex, SimUsbOutcome &a_outcome)
{
    SimUsbPipe &pipe = a_state.apipes[a_sizetIndex];
    // The cancel call itself succeeds; the waiting request returns 8 on its own thread.
    if (pipe.blPending) {
        pipe.blCancel = true;
        a_state.condition.notify_all();
        return kResultDone;
    }
    // The device's cancel event stays set until the next read on the pipe.
    if (pipe.blServing) {
        pipe.blLatched = true;
        a_outcome.szNote = "latched";
        return kResultDone;
    }
    // The pipe is neither pending nor serving, so the cancel has nothing to end.
    return Violate(a_outcome, SimFormat("cancel of operation %d with nothing pending",
                                        static_cast<int>(kSimUsbOperations[a_sizetIndex].nOperation)));
}

// The close ends whatever still waits, as closing the device's pipes would.
int32_t Close(SimUsbState &a_state, SimUsbOutcome &a_outcome)
{
    // From here on Dispatch refuses every new call with 7; requests already waiting still return
    // 8.
    a_state.blClosed = true;
    std::string szEnded;
    for (size_t i = 0; i < std::size(a_state.apipes); ++i) {
        SimUsbPipe &pipe = a_state.apipes[i];
        pipe.blServing = pipe.blLatched = false;
        if (pipe.blPending) {
            pipe.blCancel = true;
            szEnded += (szEnded.empty() ? "" : ",") + std::to_string(kSimUsbOperations[i].nOperation);
        }
    }
    a_state.condition.notify_all();
    // With operation 6 waiting, for example, the note reads "close ended=6".
    a_outcome.szNote = szEnded.empty() ? "close" : "close ended=" + szEnded;
    return kResultDone;
}

int32_t Dispatch(SimUsbState &a_state, std::unique_lock<std::mutex> &a_lock, const SimUsbCall &a_call,
                 SimUsbOutcome &a_outcome)
{
    // This is checked before anything else, so a second close is refused too.
    if (a_state.blClosed) {
        Violate(a_outcome, "call after the close's cancel (12, 1)");
        return kResultGone;
    }
    if (a_call.nCancel != 0 && a_call.nCancel != 1) {
        return Violate(a_outcome, SimFormat("cancel flag %d", static_cast<int>(a_call.nCancel)));
    }
    // Operation 12 is not in the table, so without the cancel flag it is refused below as no
    // pipe's transfer.
    if (a_call.nOperation == kSimUsbCloseOperation && a_call.nCancel == 1) {
        return Close(a_state, a_outcome);
    }
    int nIndex = SimUsbOperationIndex(a_call.nOperation);
    if (nIndex < 0) {
        return Violate(a_outcome, SimFormat("operation %d is no pipe's transfer", static_cast<int>(a_call.nOperation)));
    }
    auto sizetIndex = static_cast<size_t>(nIndex);
    return a_call.nCancel == 1 ? Cancel(a_state, sizetIndex, a_outcome)
                               : Request(a_state, a_lock, a_call, sizetIndex, a_outcome);
}

// The line is written after the call ends, so a request that waited appears after its "waiting"
// line and possibly after later-numbered calls.
void Record(SimUsbState &a_state, const SimUsbCall &a_call, int32_t a_nResult, const SimUsbOutcome &a_outcome)
{
    std::string szLine = SimFormat("op=%d cancel=%d cmd=%u data=%u timeout=%d rec=%d thr=%d res=%d count=%u",
                                   static_cast<int>(a_call.nOperation), static_cast<int>(a_call.nCancel),
                                   static_cast<unsigned>(a_call.u32CommandSize), static_cast<unsigned>(a_call.u32DataSize),
                                   static_cast<int>(a_call.nTimeoutMs), a_call.blRecord ? 1 : 0, a_call.blThread ? 1 : 0,
                                   static_cast<int>(a_nResult), static_cast<unsigned>(a_outcome.u32Count));
    // The command is shown only when present, so a null command of size 0 adds nothing.
    if (a_call.pu8Command != nullptr && a_call.u32CommandSize != 0) {
        szLine += " command=" + Shown(a_call.pu8Command, a_call.u32CommandSize);
    }
    if (!a_outcome.szOut.empty()) {
        szLine += " out=" + a_outcome.szOut;
    }
    if (!a_outcome.szNote.empty()) {
        szLine += " " + a_outcome.szNote;
    }
    a_state.transcript.Line(a_call.u32Call, szLine);
    for (const std::string &szViolation : a_outcome.aszViolations) {
        a_state.transcript.Violation(a_call.u32Call, szViolation);
    }
}

// Runs when the library is loaded, before any callback, so the scenario and transcript are ready
// for the first call.
__attribute__((constructor)) void SimUsbLoad()
{
    g_psimusb = new SimUsbState();
    SimLoadLibrary(g_psimusb->scenario, g_psimusb->transcript, "usb");
}

__attribute__((destructor)) void SimUsbUnload()
{
    if (g_psimusb == nullptr) {
        return;
    }
    g_psimusb->transcript.Line(0, "unload");
    g_psimusb->transcript.Close();
    delete g_psimusb;
    // Clearing the pointer makes a callback arriving after unload return 1.
    g_psimusb = nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t
SimulationCallback(int32_t a_nOperation, int32_t a_nCancel, void *a_pvCommand, uint32_t a_u32CommandSize, void *a_pvData,
                   uint32_t a_u32DataSize, uint32_t *a_pu32Returned, int32_t a_nTimeoutMs, void *a_pvRecord,
                   void *a_pvThread)
{
    // Before the constructor or after the destructor there is no state, and the call fails without
    // writing a transcript line.
    if (g_psimusb == nullptr) {
        return kResultFail;
    }
    SimUsbState &state = *g_psimusb;
    SimUsbCall call{0,
                    a_nOperation,
                    a_nCancel,
                    static_cast<const uint8_t *>(a_pvCommand),
                    a_u32CommandSize,
                    static_cast<uint8_t *>(a_pvData),
                    a_u32DataSize,
                    a_nTimeoutMs,
                    a_pvRecord != nullptr,
                    a_pvThread != nullptr};
    // The lock is held for the whole call and released only while Wait sleeps, so the calls' state
    // changes and transcript lines are serialized.
    std::unique_lock<std::mutex> lock(state.mutex);
    call.u32Call = ++state.u32Call;
    SimUsbOutcome outcome;
    int32_t nResult = Dispatch(state, lock, call, outcome);
    // The count is stored even for failures, where it is 0.
    if (a_pu32Returned != nullptr) {
        *a_pu32Returned = outcome.u32Count;
    }
    Record(state, call, nResult, outcome);
    return nResult;
}
