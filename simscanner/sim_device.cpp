// The simulated scanner's device library: the lock, the bulk pipes and the
// blocking factor behind one entry point, as a strict state machine per
// load. Blocks and answers are built and read byte by byte here, from the
// command protocol's layout, never with the installer's code.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim_scenario.h"
#include "sim_transcript.h"

namespace {

// Operation codes that DeviceControl takes as its first argument; Dispatch sends each one to its
// handler and reports any other code as a violation.
constexpr uint32_t kOpBulkIn = 1;
constexpr uint32_t kOpBulkOut = 2;
constexpr uint32_t kOpBlockingFactor = 29;
constexpr uint32_t kOpLock = 35;
constexpr uint32_t kOpUnlock = 36;

// Results returned to the caller. 0 is success, and any non-zero result leaves the transferred
// count at 0.
constexpr uint32_t kResultFail = 1;
constexpr uint32_t kResultTimeout = 5;

// Sizes in bytes of the command block that follows a lock and of the status block that finishes a
// command.
constexpr uint32_t kCommandBlock = 20;
constexpr uint32_t kStatusBlock = 12;
constexpr uint32_t kStatusSignature = 0x53545300;
constexpr uint8_t kStatusFailed = 6;
constexpr uint8_t kFiller = 0xA5; // bytes nobody should read

// Values served when the scenario sets none for this load.
constexpr uint32_t kDefaultTimeout = 10000;
constexpr uint32_t kDefaultMaxTransfer = 65536;
constexpr uint32_t kDefaultBlockingFactor = 65536;
constexpr const char *kDefaultLog = "Simulated scanner log\n";
constexpr const char *kDefaultRebootAnswer = "1100"; // read low byte first: 0x11
constexpr useconds_t kTimeoutSleep = 10000;       // a real read waits too
// Answers up to this many bytes appear in hex in the transcript detail; longer ones appear only as
// a length.
constexpr size_t kShortAnswer = 64;

// Command codes carried in the command block. DataPhase reads the 0x8000 bit as the direction: set
// means a bulk read of the data, clear means a bulk write.
constexpr uint16_t kLogSize = 0x8070;
constexpr uint16_t kLogRead = 0x8071;
constexpr uint16_t kLogEnd = 0x72;
constexpr uint16_t kDownloadBegin = 0x8080;
constexpr uint16_t kDownloadChunk = 0x81;
constexpr uint16_t kDownloadEnd = 0x82;
constexpr uint16_t kRebootQuery = 0x8001;
constexpr uint16_t kReboot = 0x75;

// A command's position here is its slot in au32Occurrences, so a new command needs an entry in
// this list as well as a case in CheckCommand.
const uint16_t kCommands[] = {kLogSize, kLogRead, kLogEnd, kDownloadBegin, kDownloadChunk, kDownloadEnd, kRebootQuery, kReboot};

// Only Idle accepts a lock or operation 29, and each other phase needs an unlock to get back to
// Idle. kPhaseNames must keep this order.
enum class EPhase { Idle, Locked, Data, Status, Done, Failed };

const char *const kPhaseNames[] = {"idle", "locked", "data", "status", "done", "failed"};

// The command block in progress. Each successful lock and each unlock reset it to zeros, so a
// u16Command of 0 means no block has been parsed since the lock.
struct SimCommand {
    uint16_t u16Command;
    uint32_t u32Length;
    uint8_t au8Params[4];
    // The use of this command within the load, counting from 1, which lets scenario items differ
    // per occurrence; 0 for an unknown command.
    uint32_t u32Occurrence;
    // Status reads still to be answered with a time-out before the scenario's statusread item is
    // consulted.
    uint32_t u32TimeoutsLeft;
    bool blTimedOut;  // the last status read returned 5
    bool blSucceeded; // status read, signature good, status not 6
};

// All state of one load of the library. The load constructor creates it and the unload destructor
// frees it.
struct SimDeviceState {
    CSimScenario scenario;
    CSimTranscript transcript;
    // Counts DeviceControl and DeviceEvent calls; each transcript line carries this number.
    uint32_t u32Call = 0;
    EPhase ephase = EPhase::Idle;
    // Sequence of the last block with a good signature, stored even when it was wrong.
    uint32_t u32LastSequence = 0;
    uint32_t u32Locks = 0;
    uint32_t au32Occurrences[std::size(kCommands)] = {};
    SimCommand command{};

    // szPendingLog is built when 0x8070 answers. It becomes szServedLog only once that command's
    // status succeeds, and 0x8071 must then ask for exactly szServedLog's size.
    std::string szPendingLog;
    std::string szServedLog;
    bool blLogServed = false;
    bool blLogRead = false;

    // The max transfer answered to 0x8080 waits here until that command completes; together with
    // the blocking factor from operation 29 it fixes the chunk size.
    uint32_t u32PendingMaxTransfer = 0;
    bool blDownloadOpen = false;
    uint64_t u64Announced = 0;
    uint64_t u64Received = 0;
    bool blChunkFailed = false;
    uint32_t u32MaxTransfer = 0;
    bool blBlockingKnown = false;
    uint32_t u32BlockingFactor = 0;
    // File that receives each download's chunks, or -1 when the scenario names none.
    int fdReceived = -1;

    uint16_t u16PendingRebootAnswer = 0;
    bool blRebootAllowed = false;

    // A run of consecutive time-out status reads held back from the transcript, and the call
    // number of its first read.
    uint32_t u32TimeoutRun = 0;
    uint32_t u32TimeoutFirstCall = 0;
    // Per-call outputs, cleared at the start of each DeviceControl call and written out by Record.
    std::string szDetail;
    std::vector<std::string> aszViolations;
    std::vector<std::string> aszEvents;
};

// Null before the load constructor has run and after unload; while it is null, DeviceControl only
// fails.
SimDeviceState *g_psimdevice = nullptr;

// Big-endian: the bytes 12 34 56 78 give 0x12345678.
uint32_t Big32(const uint8_t *a_pu8)
{
    return (static_cast<uint32_t>(a_pu8[0]) << 24) | (static_cast<uint32_t>(a_pu8[1]) << 16) |
           (static_cast<uint32_t>(a_pu8[2]) << 8) | a_pu8[3];
}

void PutBig32(uint8_t *a_pu8, uint32_t a_u32)
{
    a_pu8[0] = static_cast<uint8_t>(a_u32 >> 24);
    a_pu8[1] = static_cast<uint8_t>(a_u32 >> 16);
    a_pu8[2] = static_cast<uint8_t>(a_u32 >> 8);
    a_pu8[3] = static_cast<uint8_t>(a_u32);
}

bool AllZero(const uint8_t *a_pu8, size_t a_sizetLength)
{
    return std::all_of(a_pu8, a_pu8 + a_sizetLength, [](uint8_t a_u8) { return a_u8 == 0; });
}

// Returns -1 for a code that is not in kCommands.
int CommandIndex(uint16_t a_u16Command)
{
    for (size_t i = 0; i < std::size(kCommands); ++i) {
        if (kCommands[i] == a_u16Command) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t Load(const SimDeviceState &a_state)
{
    return a_state.transcript.LoadNumber();
}

// The scenario number for the current command under this item name, chosen by load number and
// occurrence, or the default when the scenario sets none.
uint32_t CommandItem(const SimDeviceState &a_state, const char *a_pszItem, uint32_t a_u32Default)
{
    return a_state.scenario.Number(SimCommandKey(a_state.command.u16Command, a_pszItem), Load(a_state),
                                   a_state.command.u32Occurrence, a_u32Default);
}

// The phase moves to Failed inside a command so that the installer's unlock
// after the failure is accepted and one fault gives one VIOLATION line.
uint32_t Violate(SimDeviceState &a_state, const std::string &a_szReason)
{
    a_state.aszViolations.push_back(a_szReason);
    if (a_state.ephase != EPhase::Idle) {
        a_state.ephase = EPhase::Failed;
    }
    return kResultFail;
}

// A time-out during the status phase keeps the phase at Status so that the status can be read
// again. Any other failure, or a time-out in another phase such as the block write, moves the
// phase to Failed.
uint32_t Fail(SimDeviceState &a_state, uint32_t a_u32Result)
{
    a_state.ephase = a_u32Result == kResultTimeout && a_state.ephase == EPhase::Status ? EPhase::Status : EPhase::Failed;
    return a_u32Result;
}

void AppendUtf16(std::string &a_sz, uint32_t a_u32Unit)
{
    a_sz += static_cast<char>(a_u32Unit >> 8);
    a_sz += static_cast<char>(a_u32Unit & 0xFF);
}

// UTF-8 to UTF-16 big-endian; a broken sequence becomes U+FFFD.
std::string Utf16BigEndian(const std::string &a_szText)
{
    std::string sz;
    size_t i = 0;
    while (i < a_szText.size()) {
        auto u8 = static_cast<uint8_t>(a_szText[i]);
        // Continuation count from the lead byte: 0xxxxxxx has none, 110xxxxx one, 1110xxxx two and
        // 11110xxx three. Any other lead, such as a stray continuation byte or 0xF8 and above,
        // gets 4, which counts as broken.
        size_t sizetMore = u8 < 0x80 ? 0 : (u8 >> 5) == 0x6 ? 1 : (u8 >> 4) == 0xE ? 2 : (u8 >> 3) == 0x1E ? 3 : 4;
        uint32_t u32Code = sizetMore == 0 ? u8 : sizetMore == 1 ? (u8 & 0x1Fu) : sizetMore == 2 ? (u8 & 0x0Fu) : (u8 & 0x07u);
        // A sequence cut off by the end of the text is also broken. Only its lead byte is skipped,
        // so the bytes after it are read again on their own.
        bool blGood = sizetMore < 4 && i + sizetMore < a_szText.size();
        for (size_t k = 1; blGood && k <= sizetMore; ++k) {
            auto u8More = static_cast<uint8_t>(a_szText[i + k]);
            blGood = (u8More & 0xC0) == 0x80;
            u32Code = (u32Code << 6) | (u8More & 0x3Fu);
        }
        i += blGood ? sizetMore + 1 : 1;
        // Surrogate code points and values above U+10FFFF become U+FFFD, the same as broken
        // sequences.
        if (!blGood || u32Code > 0x10FFFF || (u32Code >= 0xD800 && u32Code <= 0xDFFF)) {
            u32Code = 0xFFFD;
        }
        // Code points above the basic plane become a surrogate pair: U+1F600 gives 0xD83D and then
        // 0xDE00.
        if (u32Code >= 0x10000) {
            AppendUtf16(sz, 0xD800 + ((u32Code - 0x10000) >> 10));
            AppendUtf16(sz, 0xDC00 + ((u32Code - 0x10000) & 0x3FF));
        } else {
            AppendUtf16(sz, u32Code);
        }
    }
    return sz;
}

// The log value may spell line breaks and tabs as \n, \r and \t.
std::string Unescape(const std::string &a_sz)
{
    std::string sz;
    for (size_t i = 0; i < a_sz.size(); ++i) {
        char ch = a_sz[i];
        // Only a backslash followed by n, r, t or another backslash is replaced. A backslash
        // before any other character, or at the end of the text, stays as written.
        if (ch == '\\' && i + 1 < a_sz.size() && strchr("nrt\\", a_sz[i + 1]) != nullptr) {
            char chNext = a_sz[++i];
            ch = chNext == 'n' ? '\n' : chNext == 'r' ? '\r' : chNext == 't' ? '\t' : '\\';
        }
        sz += ch;
    }
    return sz;
}

std::string ScenarioLog(const SimDeviceState &a_state)
{
    // A parsable logsize item pads the encoded log with zero bytes or cuts it to that many bytes,
    // so an odd size ends in half a unit; an unparsable value keeps the encoded length.
    std::string szLog = Utf16BigEndian(Unescape(a_state.scenario.Text("device.log", Load(a_state), kDefaultLog)));
    const std::string *pszSize = a_state.scenario.Find("device.logsize", Load(a_state));
    uint32_t u32Size = 0;
    if (pszSize != nullptr && SimParseNumber(*pszSize, u32Size)) {
        szLog.resize(u32Size, '\0');
    }
    return szLog;
}

uint32_t ChunkSize(const SimDeviceState &a_state)
{
    // The smaller of the max transfer from 0x8080 and the blocking factor from operation 29, or 0
    // until operation 29 has succeeded; 65536 and 4096 give 4096.
    return a_state.blBlockingKnown ? std::min(a_state.u32MaxTransfer, a_state.u32BlockingFactor) : 0;
}

std::string CheckChunk(const SimDeviceState &a_state, uint32_t a_u32Length)
{
    if (!a_state.blDownloadOpen) {
        return "0x81 outside a download";
    }
    if (a_state.blChunkFailed) {
        return "0x81 after a failed chunk";
    }
    uint32_t u32Chunk = ChunkSize(a_state);
    // Each chunk except the last must be exactly the chunk size, and the last must be exactly what
    // remains. With 10000 bytes announced and a chunk size of 4096, lengths 4096, 4096 and 1808
    // pass, but a first chunk of 1808 does not.
    uint64_t u64Remaining = a_state.u64Announced - a_state.u64Received;
    if (u32Chunk == 0) {
        return "0x81 while the announced chunk size is 0";
    }
    if (a_u32Length == 0 || a_u32Length > u32Chunk) {
        return SimFormat("chunk of %u bytes, chunk size %u", static_cast<unsigned>(a_u32Length), static_cast<unsigned>(u32Chunk));
    }
    if (a_u32Length != std::min<uint64_t>(u32Chunk, u64Remaining)) {
        return SimFormat("chunk of %u bytes at offset %llu with %llu bytes remaining and chunk size %u",
                         static_cast<unsigned>(a_u32Length), static_cast<unsigned long long>(a_state.u64Received),
                         static_cast<unsigned long long>(u64Remaining), static_cast<unsigned>(u32Chunk));
    }
    return std::string();
}

std::string CheckDownloadEnd(const SimDeviceState &a_state)
{
    if (!a_state.blDownloadOpen) {
        return "0x82 outside a download";
    }
    // With a chunk size of 0 nothing can be sent, so a short total is right.
    if (!a_state.blChunkFailed && ChunkSize(a_state) != 0 && a_state.u64Received != a_state.u64Announced) {
        return SimFormat("chunks add up to %llu bytes, 0x8080 announced %llu",
                         static_cast<unsigned long long>(a_state.u64Received),
                         static_cast<unsigned long long>(a_state.u64Announced));
    }
    return std::string();
}

// The data length and parameters the protocol fixes for each command, and
// the commands that must come before it in this load.
std::string CheckCommand(const SimDeviceState &a_state, uint16_t a_u16Command, uint32_t a_u32Length, const uint8_t *a_pu8Params)
{
    // Each case returns an empty string when the block fits the command and a violation text when
    // it does not.
    const uint8_t au8LogSize[4] = {4, 0, 0, 0};
    const uint8_t au8Reboot[4] = {0, 0x11, 0, 0};
    bool blZero = AllZero(a_pu8Params, 4);
    auto expect = [&](uint32_t a_u32Want, bool a_blParams) -> std::string {
        if (a_u32Length != a_u32Want) {
            return SimFormat("command 0x%x with data length %u, expected %u", static_cast<unsigned>(a_u16Command),
                             static_cast<unsigned>(a_u32Length), static_cast<unsigned>(a_u32Want));
        }
        return a_blParams ? std::string() : SimFormat("command 0x%x with parameters %s", static_cast<unsigned>(a_u16Command),
                                                      SimHex(a_pu8Params, 4).c_str());
    };
    switch (a_u16Command) {
    case kLogSize:
        return expect(4, memcmp(a_pu8Params, au8LogSize, 4) == 0);
    case kLogRead:
        if (!a_state.blLogServed) {
            return "0x8071 without a successful 0x8070";
        }
        // 0x8071 must ask for the whole served log in one read, with zero parameters.
        return expect(static_cast<uint32_t>(a_state.szServedLog.size()), blZero);
    case kLogEnd:
        return a_state.blLogRead ? expect(0, blZero) : "0x72 without a successful 0x8071";
    case kDownloadBegin:
        // 0x8080 accepts any parameters, because they carry the announced size that Complete
        // reads.
        return expect(8, true);
    case kDownloadChunk:
        // When a chunk has non-zero parameters, expect receives its own length, so only the
        // parameter message can come back.
        return blZero ? CheckChunk(a_state, a_u32Length) : expect(a_u32Length, false);
    case kDownloadEnd:
        // A 0x82 that has data or parameters gets expect's message for whichever part is wrong;
        // only a clean 0x82 reaches the download checks.
        return blZero && a_u32Length == 0 ? CheckDownloadEnd(a_state) : expect(0, blZero);
    case kRebootQuery:
        return expect(2, memcmp(a_pu8Params, au8Reboot, 4) == 0);
    case kReboot:
        return a_state.blRebootAllowed ? expect(0, blZero) : "0x75 without a 0x8001 answer of at least 0x11";
    default:
        return SimFormat("unknown command 0x%x", static_cast<unsigned>(a_u16Command));
    }
}

uint32_t Lock(SimDeviceState &a_state, const uint8_t *a_pu8, uint32_t a_u32Length)
{
    if (a_state.ephase != EPhase::Idle) {
        return Violate(a_state, "lock while the scanner is locked");
    }
    if (a_u32Length != 4 || !AllZero(a_pu8, 4)) {
        return Violate(a_state, "lock needs 4 zero bytes");
    }
    ++a_state.u32Locks;
    a_state.szDetail = "lock";
    // The device.lock item, chosen by the count of locks, decides the result. A refusal leaves the
    // phase at Idle, so the next lock is accepted.
    uint32_t u32Result = a_state.scenario.Number("device.lock", Load(a_state), a_state.u32Locks, 0);
    if (u32Result != 0) {
        // A lock refused inside a download with bytes left fails the chunk
        // it was taken for, as a failed 0x81 would.
        if (a_state.blDownloadOpen && a_state.u64Received < a_state.u64Announced) {
            a_state.blChunkFailed = true;
        }
        return u32Result;
    }
    a_state.ephase = EPhase::Locked;
    // Clears the previous command, so a new command block is required after this lock.
    a_state.command = SimCommand{};
    return 0;
}

void EndCommand(SimDeviceState &a_state)
{
    // A chunk whose command ends without a successful status read marks the download failed. Later
    // chunks are then violations, and the end skips its total check.
    if (a_state.command.u16Command == kDownloadChunk && !a_state.command.blSucceeded) {
        a_state.blChunkFailed = true;
    }
    a_state.command = SimCommand{};
    a_state.ephase = EPhase::Idle;
}

uint32_t Unlock(SimDeviceState &a_state, const uint8_t *a_pu8, uint32_t a_u32Length)
{
    a_state.szDetail = "unlock";
    if (a_u32Length != 4 || !AllZero(a_pu8, 4)) {
        return Violate(a_state, "unlock needs 4 zero bytes");
    }
    EPhase ephase = a_state.ephase;
    if (ephase == EPhase::Idle) {
        return Violate(a_state, "unlock without a lock");
    }
    // The command's unlock item can fail the unlock itself; when no block has been parsed there is
    // no command to look the item up for.
    uint32_t u32Result = a_state.command.u16Command != 0 ? CommandItem(a_state, "unlock", 0) : 0;
    // An unlock is early unless the status was read, a call failed, or the last status read timed
    // out. Unlocking in Data after a successful block write is early.
    bool blEarly = ephase == EPhase::Locked || ephase == EPhase::Data || (ephase == EPhase::Status && !a_state.command.blTimedOut);
    EndCommand(a_state);
    // The unlock still happens, so one early unlock is one VIOLATION line.
    if (blEarly) {
        a_state.aszViolations.push_back(std::string("unlock in phase ") + kPhaseNames[static_cast<int>(ephase)] +
                                        " with no failed call");
        return kResultFail;
    }
    return u32Result;
}

uint32_t BlockingFactor(SimDeviceState &a_state, uint8_t *a_pu8, uint32_t a_u32Length)
{
    if (a_state.ephase != EPhase::Idle) {
        return Violate(a_state, "operation 29 while the scanner is locked");
    }
    if (a_u32Length != 8) {
        return Violate(a_state, "operation 29 needs 8 bytes");
    }
    uint32_t u32Result = a_state.scenario.Number("device.op29", Load(a_state), 0, 0);
    // The factor counts as unknown whenever the operation fails, so a failed operation 29 leaves a
    // chunk size of 0.
    a_state.blBlockingKnown = false;
    if (u32Result != 0) {
        a_state.szDetail = "blockingfactor failed";
        return u32Result;
    }
    uint32_t u32Factor = a_state.scenario.Number("device.blockingfactor", Load(a_state), 0, kDefaultBlockingFactor);
    // Little-endian by the protocol; the filler catches an 8-byte read.
    a_pu8[0] = static_cast<uint8_t>(u32Factor);
    a_pu8[1] = static_cast<uint8_t>(u32Factor >> 8);
    a_pu8[2] = static_cast<uint8_t>(u32Factor >> 16);
    a_pu8[3] = static_cast<uint8_t>(u32Factor >> 24);
    memset(a_pu8 + 4, kFiller, 4);
    a_state.blBlockingKnown = true;
    a_state.u32BlockingFactor = u32Factor;
    a_state.szDetail = "blockingfactor " + SimHex(a_pu8, 8);
    return 0;
}

uint32_t CommandBlock(SimDeviceState &a_state, const uint8_t *a_pu8, uint32_t a_u32Length)
{
    if (a_u32Length != kCommandBlock) {
        return Violate(a_state, SimFormat("command block of %u bytes", static_cast<unsigned>(a_u32Length)));
    }
    a_state.szDetail = "block " + SimHex(a_pu8, kCommandBlock);
    // Compares four bytes, the literal's terminating zero included.
    if (memcmp(a_pu8, "CMD", 4) != 0) {
        return Violate(a_state, "command block signature is not CMD and 0");
    }
    // The sequence is stored before it is checked: after 3, a block with 5 is a violation, and the
    // next block must carry 6.
    uint32_t u32Sequence = Big32(a_pu8 + 4);
    uint32_t u32Expected = a_state.u32LastSequence + 1;
    a_state.u32LastSequence = u32Sequence;
    if (u32Sequence != u32Expected) {
        return Violate(a_state, SimFormat("sequence %u, expected %u", static_cast<unsigned>(u32Sequence),
                                          static_cast<unsigned>(u32Expected)));
    }
    if (a_pu8[18] != 0 || a_pu8[19] != 0) {
        return Violate(a_state, "command block bytes 18-19 are not zero");
    }
    SimCommand &command = a_state.command;
    // Block layout: signature in bytes 0-3, sequence in 4-7, data length in 8-11 and command in
    // 12-13, each big-endian, then parameters in 14-17 and two zero bytes.
    command.u16Command = static_cast<uint16_t>((a_pu8[12] << 8) | a_pu8[13]);
    command.u32Length = Big32(a_pu8 + 8);
    memcpy(command.au8Params, a_pu8 + 14, 4);
    int nIndex = CommandIndex(command.u16Command);
    // The occurrence count includes blocks that then fail CheckCommand.
    command.u32Occurrence = nIndex < 0 ? 0 : ++a_state.au32Occurrences[nIndex];
    std::string szProblem = CheckCommand(a_state, command.u16Command, command.u32Length, command.au8Params);
    if (!szProblem.empty()) {
        return Violate(a_state, szProblem);
    }
    uint32_t u32Result = CommandItem(a_state, "write", 0);
    if (u32Result != 0) {
        return Fail(a_state, u32Result);
    }
    command.u32TimeoutsLeft = CommandItem(a_state, "timeouts", 0);
    // A command with no data goes straight to its status read.
    a_state.ephase = command.u32Length != 0 ? EPhase::Data : EPhase::Status;
    return 0;
}

void Answer(SimDeviceState &a_state, uint8_t *a_pu8)
{
    // Fills the bulk-in buffer for the data phase; commands without a case here leave the caller's
    // bytes as they were.
    SimCommand &command = a_state.command;
    switch (command.u16Command) {
    case kLogSize:
        a_state.szPendingLog = ScenarioLog(a_state);
        PutBig32(a_pu8, static_cast<uint32_t>(a_state.szPendingLog.size()));
        break;
    case kLogRead:
        // CheckCommand has already matched this length to szServedLog's size.
        memcpy(a_pu8, a_state.szServedLog.data(), command.u32Length);
        break;
    case kDownloadBegin:
        a_state.u32PendingMaxTransfer = a_state.scenario.Number("device.maxtransfer", Load(a_state), 0, kDefaultMaxTransfer);
        PutBig32(a_pu8, a_state.scenario.Number("device.timeout", Load(a_state), 0, kDefaultTimeout));
        PutBig32(a_pu8 + 4, a_state.u32PendingMaxTransfer);
        break;
    case kRebootQuery: {
        std::vector<uint8_t> au8Answer;
        // Only the first two bytes of the answer are used, read low byte first.
        SimParseHexBytes(a_state.scenario.Text("device.rebootanswer", Load(a_state), kDefaultRebootAnswer), au8Answer);
        memcpy(a_pu8, au8Answer.data(), 2);
        // Held until Complete, which allows a reboot only when this value is at least 0x11.
        a_state.u16PendingRebootAnswer = static_cast<uint16_t>(a_pu8[0] | (a_pu8[1] << 8));
        break;
    }
    default:
        break;
    }
    a_state.szDetail = command.u32Length <= kShortAnswer
                           ? "answer " + SimHex(a_pu8, command.u32Length)
                           : SimFormat("answer %u bytes", static_cast<unsigned>(command.u32Length));
}

uint32_t WriteChunk(SimDeviceState &a_state, const uint8_t *a_pu8, uint32_t a_u32Length)
{
    a_state.szDetail = SimFormat("chunk offset=%llu length=%u", static_cast<unsigned long long>(a_state.u64Received),
                                 static_cast<unsigned>(a_u32Length));
    // The count grows before the file write, so bytes from a failed write still count as received.
    a_state.u64Received += a_u32Length;
    if (a_state.fdReceived >= 0 && write(a_state.fdReceived, a_pu8, a_u32Length) != static_cast<ssize_t>(a_u32Length)) {
        return Violate(a_state, std::string("cannot write the received package: ") + strerror(errno));
    }
    return 0;
}

uint32_t DataPhase(SimDeviceState &a_state, uint32_t a_u32Op, uint8_t *a_pu8, uint32_t a_u32Length)
{
    SimCommand &command = a_state.command;
    // The direction comes from the command's top bit: 0x8070 is read, 0x81 is written.
    uint32_t u32Op = (command.u16Command & 0x8000) != 0 ? kOpBulkIn : kOpBulkOut;
    if (a_u32Op != u32Op || a_u32Length != command.u32Length) {
        return Violate(a_state, SimFormat("data phase of 0x%x as operation %u with %u bytes, expected operation %u with %u",
                                          static_cast<unsigned>(command.u16Command), static_cast<unsigned>(a_u32Op),
                                          static_cast<unsigned>(a_u32Length), static_cast<unsigned>(u32Op),
                                          static_cast<unsigned>(command.u32Length)));
    }
    uint32_t u32Result = CommandItem(a_state, "data", 0);
    if (u32Result != 0) {
        return Fail(a_state, u32Result);
    }
    // Status comes next in either direction; Answer and WriteChunk run after the phase has
    // changed.
    a_state.ephase = EPhase::Status;
    if (u32Op == kOpBulkIn) {
        Answer(a_state, a_pu8);
        return 0;
    }
    return command.u16Command == kDownloadChunk ? WriteChunk(a_state, a_pu8, a_u32Length) : 0;
}

void OpenReceived(SimDeviceState &a_state)
{
    if (a_state.fdReceived >= 0) {
        close(a_state.fdReceived);
    }
    // Each successful 0x8080 truncates the file, so it holds only the chunks of the latest
    // download.
    std::string szPath = a_state.scenario.Text("received", 0, "");
    a_state.fdReceived = szPath.empty() ? -1 : open(szPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!szPath.empty() && a_state.fdReceived < 0) {
        a_state.aszViolations.push_back("cannot create the received package " + szPath + ": " + strerror(errno));
    }
}

// What a command that completed without failure changes.
void Complete(SimDeviceState &a_state)
{
    SimCommand &command = a_state.command;
    command.blSucceeded = true;
    switch (command.u16Command) {
    case kLogSize:
        a_state.szServedLog = a_state.szPendingLog;
        a_state.blLogServed = true;
        a_state.blLogRead = false;
        break;
    case kLogRead:
        a_state.blLogRead = true;
        break;
    case kLogEnd:
        a_state.blLogServed = a_state.blLogRead = false;
        break;
    case kDownloadBegin:
        a_state.blDownloadOpen = true;
        // The announced size is the first four parameter bytes of 0x8080, read big-endian.
        a_state.u64Announced = Big32(command.au8Params);
        a_state.u64Received = 0;
        a_state.blChunkFailed = false;
        a_state.u32MaxTransfer = a_state.u32PendingMaxTransfer;
        OpenReceived(a_state);
        a_state.aszEvents.push_back(SimFormat("event download-begin size=%llu", static_cast<unsigned long long>(a_state.u64Announced)));
        break;
    case kDownloadEnd:
        a_state.blDownloadOpen = false;
        a_state.aszEvents.push_back(SimFormat("event download-end received=%llu%s", static_cast<unsigned long long>(a_state.u64Received),
                                              a_state.blChunkFailed ? " chunk-failed" : ""));
        break;
    case kRebootQuery:
        a_state.blRebootAllowed = a_state.u16PendingRebootAnswer >= 0x11;
        break;
    case kReboot:
        a_state.blRebootAllowed = false;
        a_state.aszEvents.push_back("event restart");
        break;
    default:
        break;
    }
}

uint32_t StatusRead(SimDeviceState &a_state, uint8_t *a_pu8, uint32_t a_u32Length)
{
    SimCommand &command = a_state.command;
    if (a_u32Length != kStatusBlock) {
        return Violate(a_state, SimFormat("status read of %u bytes", static_cast<unsigned>(a_u32Length)));
    }
    // Scripted time-outs come first: with a timeouts item of 2, the first two reads return 5 and
    // the third uses the statusread item.
    uint32_t u32Result = command.u32TimeoutsLeft > 0 ? kResultTimeout : CommandItem(a_state, "statusread", 0);
    if (command.u32TimeoutsLeft > 0) {
        --command.u32TimeoutsLeft;
    }
    command.blTimedOut = u32Result == kResultTimeout;
    if (command.blTimedOut) {
        usleep(kTimeoutSleep);
    }
    if (u32Result != 0) {
        return Fail(a_state, u32Result);
    }
    std::vector<uint8_t> au8Signature;
    const std::string *pszSignature = a_state.scenario.Find(SimCommandKey(command.u16Command, "signature"), Load(a_state),
                                                            command.u32Occurrence);
    // A signature item replaces the standard signature in the block. The command completes only
    // with the standard signature and a status other than 6, yet the read returns 0 either way.
    uint32_t u32Signature = kStatusSignature;
    if (pszSignature != nullptr && SimParseHexBytes(*pszSignature, au8Signature)) {
        u32Signature = Big32(au8Signature.data());
    }
    auto u8Status = static_cast<uint8_t>(CommandItem(a_state, "status", 0));
    // Bytes not set here keep the filler; the signature goes in bytes 0-3 and the status in byte
    // 8.
    memset(a_pu8, kFiller, kStatusBlock);
    PutBig32(a_pu8, u32Signature);
    a_pu8[8] = u8Status;
    a_state.szDetail = "status " + SimHex(a_pu8, kStatusBlock);
    a_state.ephase = EPhase::Done;
    if (u32Signature == kStatusSignature && u8Status != kStatusFailed) {
        Complete(a_state);
    }
    return 0;
}

uint32_t Dispatch(SimDeviceState &a_state, uint32_t a_u32Op, uint32_t a_u32Arg2, uint32_t a_u32Arg3, uint8_t *a_pu8,
                  uint32_t a_u32Length, const uint32_t *a_pu32Transferred)
{
    // These argument checks apply to every operation and run before any phase check.
    if (a_pu32Transferred == nullptr) {
        return Violate(a_state, "no count of bytes transferred");
    }
    if (a_u32Arg2 != 0 || a_u32Arg3 != 0) {
        return Violate(a_state, "second or third argument not 0");
    }
    if (a_u32Length != 0 && a_pu8 == nullptr) {
        return Violate(a_state, "null buffer");
    }
    EPhase ephase = a_state.ephase;
    switch (a_u32Op) {
    case kOpLock:
        return Lock(a_state, a_pu8, a_u32Length);
    case kOpUnlock:
        return Unlock(a_state, a_pu8, a_u32Length);
    case kOpBlockingFactor:
        return BlockingFactor(a_state, a_pu8, a_u32Length);
    case kOpBulkOut:
    case kOpBulkIn:
        // The two bulk operations are told apart by phase: a write after a lock is the command
        // block, then comes the data phase in either direction, then the status read.
        if (ephase == EPhase::Locked && a_u32Op == kOpBulkOut) {
            return CommandBlock(a_state, a_pu8, a_u32Length);
        }
        if (ephase == EPhase::Data) {
            return DataPhase(a_state, a_u32Op, a_pu8, a_u32Length);
        }
        if (ephase == EPhase::Status && a_u32Op == kOpBulkIn) {
            return StatusRead(a_state, a_pu8, a_u32Length);
        }
        return Violate(a_state, SimFormat("operation %u in phase %s", static_cast<unsigned>(a_u32Op),
                                          kPhaseNames[static_cast<int>(ephase)]));
    default:
        return Violate(a_state, SimFormat("unknown operation %u", static_cast<unsigned>(a_u32Op)));
    }
}

void FlushTimeouts(SimDeviceState &a_state)
{
    if (a_state.u32TimeoutRun == 0) {
        return;
    }
    // The whole run is written under the call number of its first read.
    a_state.transcript.Line(a_state.u32TimeoutFirstCall,
                            SimFormat("op=1 len=12 res=5 timeout x%u", static_cast<unsigned>(a_state.u32TimeoutRun)));
    a_state.u32TimeoutRun = 0;
}

// Repeated time-out reads make one line with their count.
void Record(SimDeviceState &a_state, uint32_t a_u32Op, uint32_t a_u32Length, uint32_t a_u32Result)
{
    // Only time-out status reads in calls without a violation join the run. Any other call first
    // writes the held run, so transcript lines stay in call order.
    if (a_u32Op == kOpBulkIn && a_u32Result == kResultTimeout && a_state.command.blTimedOut &&
        a_state.aszViolations.empty()) {
        if (a_state.u32TimeoutRun++ == 0) {
            a_state.u32TimeoutFirstCall = a_state.u32Call;
        }
        return;
    }
    FlushTimeouts(a_state);
    std::string szLine = SimFormat("op=%u len=%u res=%u", static_cast<unsigned>(a_u32Op), static_cast<unsigned>(a_u32Length),
                                   static_cast<unsigned>(a_u32Result));
    a_state.transcript.Line(a_state.u32Call, a_state.szDetail.empty() ? szLine : szLine + " " + a_state.szDetail);
    for (const std::string &szViolation : a_state.aszViolations) {
        a_state.transcript.Violation(a_state.u32Call, szViolation);
    }
    for (const std::string &szEvent : a_state.aszEvents) {
        a_state.transcript.Line(a_state.u32Call, szEvent);
    }
}

__attribute__((constructor)) void SimDeviceLoad()
{
    // Runs when the library is loaded, before any DeviceControl call.
    g_psimdevice = new SimDeviceState();
    SimLoadLibrary(g_psimdevice->scenario, g_psimdevice->transcript, "device");
}

__attribute__((destructor)) void SimDeviceUnload()
{
    if (g_psimdevice == nullptr) {
        return;
    }
    // Writes any held time-out run before the unload line.
    FlushTimeouts(*g_psimdevice);
    if (g_psimdevice->fdReceived >= 0) {
        close(g_psimdevice->fdReceived);
    }
    g_psimdevice->transcript.Line(0, "unload");
    g_psimdevice->transcript.Close();
    delete g_psimdevice;
    g_psimdevice = nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t DeviceControl(uint32_t a_u32Op, uint32_t a_u32Arg2,
                                                                          uint32_t a_u32Arg3, void *a_pvBuffer,
                                                                          uint32_t a_u32Length, uint32_t *a_pu32Transferred)
{
    if (g_psimdevice == nullptr) {
        return kResultFail;
    }
    SimDeviceState &state = *g_psimdevice;
    // Each call gets a new number and clears the per-call detail, violations and events before
    // Dispatch fills them.
    ++state.u32Call;
    state.szDetail.clear();
    state.aszViolations.clear();
    state.aszEvents.clear();
    uint32_t u32Result = Dispatch(state, a_u32Op, a_u32Arg2, a_u32Arg3, static_cast<uint8_t *>(a_pvBuffer), a_u32Length,
                                  a_pu32Transferred);
    if (a_pu32Transferred != nullptr) {
        *a_pu32Transferred = u32Result == 0 ? a_u32Length : 0;
    }
    Record(state, a_u32Op, a_u32Length, u32Result);
    return u32Result;
}

// The scanner service only looks this export up, to tell a scanner's device
// library from other code; no caller has a conversation with it.
extern "C" __attribute__((visibility("default"))) uint32_t DeviceEvent()
{
    if (g_psimdevice != nullptr) {
        // A call to this export is itself a violation, logged under a call number of its own.
        g_psimdevice->transcript.Violation(++g_psimdevice->u32Call, "DeviceEvent called");
    }
    return kResultFail;
}
