// A network scanner on loopback for the session's network pipes, written
// on plain sockets with a frame coder of its own, so that it checks the
// library's frames and lock documents rather than sharing their code.
//
// One listener per pipe on 127.0.0.1, port 0 (`Port`); every connection
// gets a thread of its own. A new connection first passes the echo test:
// the client sends a decimal token and its zero byte, the peer answers as
// `ScriptEcho` says (one script entry per connection of that pipe, then the
// default of `SetEchoDefault`):
//   Echo    token and zero byte in one write
//   Skip    no echo is expected: frames come at once
//   Close   takes the token and closes without an answer
//   Wrong   answers another token
//   Split   answers the token in two writes 200 ms apart
//   Silent  never answers; the connection stays open until the client goes
// A first byte 0x16 (a TLS ClientHello) closes the connection, and so does
// the end of the client's stream.
//
// Frames: a 16-byte little-endian header (total length u32, version u16,
// header length u16, reserved u32, lock id u32) and the payload.
//
// Lock pipes: every frame on lock-out (or lock-in) must hold one
// "<resourcelock>" or "<resourceunlock>" task document. Each is answered on
// the lock-in connection by the next `ScriptLock` entry (each answers
// `lTimes` requests; with none left, "success" with the ports of every data
// pipe): a task document with "<status>", "<lockid>" on success,
// "<wakingcount>"/"<wakingmax>" with "waking", "<vid>"/"<pid>" when set, and
// for a lock request with `blInquiry` "<reportinquiry>" with the ports in
// the scripted order (a pipe may be given another's port) and
// "<readtimeout>", ended by a zero byte. The header
// of a success carries its lock id, others 0. `Full1024` sends exactly 1024
// bytes without the zero byte, `Silence` nothing, `Drop` closes lock-in.
// An answer (or a data step) with `lTrickleMs` goes out one byte at a time,
// that many milliseconds apart, until it is sent or the client goes. An
// answer with `lHoldAfter` sends that many bytes of its frame and never the
// rest: the client's going ends it ("close end-of-stream while held").
//
// Data pipes run the pipe's `ScriptData` steps in order, then echo every
// frame they receive. A `Stream` step sends one frame many times, for
// transfers longer than a script should hold. Only the pipe's newest connection takes steps and
// sends lock answers, so a reconnect takes the script over. Frames the peer
// sends carry the last granted lock id.
//
// Everything is written to a transcript of lines "<pipe> <event>", the last
// of each connection "<pipe> end <n>" once its socket is closed, frames as
// "<pipe> < total=.. version=.. header=.. lockid=.." (received) or "> "
// (sent). What the client must never do gives a line starting "VIOLATION":
// a header whose version is not 1 or whose header length is not 16 (the
// latter, and a total below 16, also close the connection), a frame on a
// lock pipe that is no well-formed lock document, a frame before the echo,
// an empty echo token. `Violations` gives those lines alone.
//
// Bounded: a frame or token under way must go on within 5 s, an idle
// connection closes after 60 s, and the destructor stops and joins every
// thread (each sees the stop within 20 ms, or after a split write's pause).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// In the order of the session's port table.
enum class OsTestScannerPipe {
    LockIn,
    LockOut,
    Control,
    BulkIn,
    BulkOut,
    ImageFront,
    ImageRear,
    MgrIn,
    MgrOut,
    BulkInterrupt,
    Interrupt,
    BulkOutInterrupt,
};
constexpr size_t kOsTestScannerPipes = 12;
// The pipe's element name in a lock reply ("lockin" and "lockout" for the
// lock pipes), also its label in the transcript.
const char *OsTestScannerPipeName(OsTestScannerPipe a_pipe);

struct OsTestScannerHeader {
    uint32_t u32Total = 16;
    uint16_t u16Version = 1;
    uint16_t u16HeaderLength = 16;
    uint32_t u32Reserved = 0;
    uint32_t u32LockId = 0;
};
constexpr size_t kOsTestScannerHeaderSize = 16;

// The header's 16 bytes followed by the payload, the header as given.
std::string OsTestScannerEncode(const OsTestScannerHeader &a_header, const std::string &a_szPayload);
// A proper frame of the payload.
std::string OsTestScannerFrame(const std::string &a_szPayload, uint32_t a_u32LockId = 0);
OsTestScannerHeader OsTestScannerDecode(const void *a_pvHeader);

enum class OsTestEcho { Echo, Skip, Close, Wrong, Split, Silent };

struct OsTestLockReply {
    enum class Kind { Answer, Full1024, Silence, Drop };
    Kind kind = Kind::Answer;
    std::string szStatus = "success";
    uint32_t u32LockId = 1;
    bool blInquiry = true;
    // The pipes whose ports are reported, in this order; empty: every data pipe.
    std::vector<OsTestScannerPipe> vpipePorts{};
    // Each first pipe is reported with the second's port, so both connect
    // to that listener.
    std::vector<std::pair<OsTestScannerPipe, OsTestScannerPipe>> vpairSharedPort{};
    int lReadTimeoutS = 0;
    int lWakingCount = 0;
    int lWakingMax = 0;
    // Reported when either is not 0.
    uint16_t u16Vid = 0;
    uint16_t u16Pid = 0;
    int lTimes = 1;
    int lTrickleMs = 0;
    int lHoldAfter = 0;
};

struct OsTestDataStep {
    enum class Kind {
        Echo,              // waits for a frame and sends it back
        Answer,            // waits for a frame and answers with the payload
        Receive,           // waits for a frame, no answer
        Send,              // sends the payload at once
        Stream,            // sends the payload as lTimes frames back to back
        SplitHeader,       // sends it with the header in two writes (6, 10), 200 ms apart
        SplitPayload,      // sends it in two writes split in the payload's middle, 200 ms apart
        WrongHeaderLength, // sends it with header length 20
        ShortTotal,        // sends it with total length 8
        DropMidFrame,      // sends the header and half the payload, closes
        Drop,              // closes
    };
    Kind kind = Kind::Echo;
    std::string szPayload;
    int lTimes = 1;
    int lTrickleMs = 0; // Send only
};

class OsTestScannerPeer {
public:
    OsTestScannerPeer();
    ~OsTestScannerPeer();
    OsTestScannerPeer(const OsTestScannerPeer &) = delete;
    OsTestScannerPeer &operator=(const OsTestScannerPeer &) = delete;

    bool IsReady() const { return m_blReady; }
    uint16_t Port(OsTestScannerPipe a_pipe) const;

    void SetEchoDefault(OsTestEcho a_echo);
    void ScriptEcho(OsTestScannerPipe a_pipe, OsTestEcho a_echo);
    void ScriptLock(const OsTestLockReply &a_reply);
    void ScriptData(OsTestScannerPipe a_pipe, const OsTestDataStep &a_step);

    // Connections accepted on the pipe so far. A client's connect returns
    // before the accept, so a count read right after it may lag by those.
    int Connections(OsTestScannerPipe a_pipe) const;
    // Waits at most a_lWaitMs for the pipe to have accepted a_lCount.
    bool AwaitConnections(OsTestScannerPipe a_pipe, int a_lCount, int a_lWaitMs = 10000) const;
    std::vector<std::string> Transcript();
    std::vector<std::string> Violations();
    // The payloads received on the pipe (each cut at 64 KiB).
    std::vector<std::string> Received(OsTestScannerPipe a_pipe);
    // Waits at most a_lWaitMs for a transcript line containing the text.
    bool AwaitLine(const std::string &a_szText, int a_lWaitMs = 5000);

private:
    struct LockCommand {
        bool blDrop = false;
        std::string szPayload;
        uint32_t u32LockId = 0;
        int lTrickleMs = 0;
        int lHoldAfter = 0;
    };

    void Accept();
    void Serve(OsTestScannerPipe a_pipe, int a_lConnection, int a_hSocket);
    bool Greet(OsTestScannerPipe a_pipe, int a_hSocket, bool *a_pblEchoed);
    void ServeLock(OsTestScannerPipe a_pipe, int a_lConnection, int a_hSocket, bool a_blEchoed);
    void ServeData(OsTestScannerPipe a_pipe, int a_lConnection, int a_hSocket, bool a_blEchoed);
    bool RunStep(OsTestScannerPipe a_pipe, int a_hSocket, bool a_blEchoed, const OsTestDataStep &a_step);
    bool ReadFrame(OsTestScannerPipe a_pipe, int a_hSocket, bool a_blEchoed, bool *a_pblFirst, int a_lWaitMs,
                   std::string *a_pszPayload);
    bool SendFrame(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                   const std::string &a_szPayload, size_t a_sizetSplit = 0);
    bool SendTrickle(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                     const std::string &a_szPayload, int a_lTrickleMs);
    bool SendHeld(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                  const std::string &a_szPayload, int a_lHoldAfter);
    bool SendStream(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                    const std::string &a_szPayload, int a_lTimes);
    bool SendLockAnswer(OsTestScannerPipe a_pipe, int a_hSocket, const LockCommand &a_command);
    void Answer(OsTestScannerPipe a_pipe, const std::string &a_szRequest);
    bool TakeLockCommand(int a_lConnection, LockCommand *a_pcommand);
    bool TakeDataStep(OsTestScannerPipe a_pipe, int a_lConnection, OsTestDataStep *a_pstep);
    bool Readable(int a_hSocket, int a_lWaitMs);
    bool ReadExact(int a_hSocket, void *a_pv, size_t a_sizet);
    void Note(OsTestScannerPipe a_pipe, const std::string &a_szEvent);
    void Violation(OsTestScannerPipe a_pipe, const std::string &a_szWhat);

    std::array<int, kOsTestScannerPipes> m_ahListen{};
    std::array<uint16_t, kOsTestScannerPipes> m_au16Port{};
    std::array<std::atomic<int>, kOsTestScannerPipes> m_alConnections{};
    int m_hWake = -1;
    bool m_blReady = false;
    std::atomic<bool> m_blStop{false};
    std::atomic<uint32_t> m_u32LockId{0};
    std::mutex m_mutex;
    OsTestEcho m_echoDefault = OsTestEcho::Echo;
    std::array<std::deque<OsTestEcho>, kOsTestScannerPipes> m_aechoScript;
    std::array<std::deque<OsTestDataStep>, kOsTestScannerPipes> m_astepScript;
    std::deque<OsTestLockReply> m_lockScript;
    std::deque<LockCommand> m_lockCommands;
    std::vector<std::string> m_vszTranscript;
    std::array<std::vector<std::string>, kOsTestScannerPipes> m_avszReceived;
    std::vector<std::thread> m_vthreadServe;
    std::thread m_threadAccept;
};
