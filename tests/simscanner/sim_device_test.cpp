/*
 * Drives a simulated scanner library, loaded through the SimTestEnv fixture, by calling its
 * DeviceControl entry point the way an installer would, then checks the transcript lines and
 * violations it records. Each command is a lock (operation 35), a 20-byte command block written
 * with operation 2, an optional data phase whose direction comes from bit 0x8000 of the command, a
 * 12-byte status read with operation 1, and an unlock (operation 36); Command runs that sequence
 * and gathers each result in an Outcome. The fixture keeps the per-load sequence number and the
 * last reply buffer, so Open must run before any call, and it restarts the numbering for each
 * load. Scenario text set before a load changes the device's answers and failures; tests then
 * compare Violations, HasLine and AllLines against expected text.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim_testenv.h"

namespace {

using DeviceControlFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, void *, uint32_t, uint32_t *);
using Bytes = std::vector<uint8_t>;
using Params = std::array<uint8_t, 4>;

// Operation numbers passed as the first argument of DeviceControl; the transcript prints them as
// op=1, op=2, op=29, op=35 and op=36.
constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 2;
constexpr uint32_t kBlockingFactor = 29;
constexpr uint32_t kLock = 35;
constexpr uint32_t kUnlock = 36;
// Parameter bytes of a command block: the log-size read 0x8070 needs 04 in the first byte and the
// restart query 0x8001 needs 11 in the second, while the departure cases show 00000004 and
// 11000000 rejected.
constexpr Params kNoParams = {0, 0, 0, 0};
constexpr Params kLogSizeParams = {4, 0, 0, 0};
constexpr Params kRebootParams = {0, 0x11, 0, 0};

// Most significant byte first: Big32(10000) gives 00 00 27 10, the form the device uses for sizes
// and sequence numbers.
Bytes Big32(uint32_t a_u32)
{
    return {static_cast<uint8_t>(a_u32 >> 24), static_cast<uint8_t>(a_u32 >> 16), static_cast<uint8_t>(a_u32 >> 8),
            static_cast<uint8_t>(a_u32)};
}

// Packs a size into the parameter bytes as 0x8080 takes it; SizeParams(10000) is {00, 00, 27, 10}.
Params SizeParams(uint32_t a_u32Size)
{
    Bytes au8 = Big32(a_u32Size);
    return {au8[0], au8[1], au8[2], au8[3]};
}

// Builds the 20-byte block: 'C','M','D',0, then the big-endian sequence and data length, the
// command high byte first, four parameter bytes and two zero bytes (4+4+4+2+4+2). Block(1, 4,
// 0x8070, kLogSizeParams) is 434d4400 00000001 00000004 8070 04000000 0000, the hex the transcript
// prints after "block".
Bytes Block(uint32_t a_u32Sequence, uint32_t a_u32Length, uint16_t a_u16Command, const Params &a_params)
{
    Bytes au8 = {'C', 'M', 'D', 0};
    for (uint32_t u32 : {a_u32Sequence, a_u32Length}) {
        Bytes au8Field = Big32(u32);
        au8.insert(au8.end(), au8Field.begin(), au8Field.end());
    }
    au8.push_back(static_cast<uint8_t>(a_u16Command >> 8));
    au8.push_back(static_cast<uint8_t>(a_u16Command));
    au8.insert(au8.end(), a_params.begin(), a_params.end());
    au8.insert(au8.end(), {0, 0});
    return au8;
}

// Writes each UTF-16 code unit high byte first; a character beyond the basic plane is already two
// units in the u16string, so it becomes four bytes, and u"A\n" becomes 00 41 00 0a.
Bytes Utf16Be(const std::u16string &a_sz)
{
    Bytes au8;
    for (char16_t ch : a_sz) {
        au8.push_back(static_cast<uint8_t>(ch >> 8));
        au8.push_back(static_cast<uint8_t>(ch & 0xFF));
    }
    return au8;
}

// What each step of one command returned, as the installer would see it.
struct Outcome {
    // Results of the lock, the block write, the data phase, the last status read and the unlock; a
    // step that did not run stays 0.
    uint32_t u32Lock = 0;
    uint32_t u32Block = 0;
    uint32_t u32Data = 0;
    uint32_t u32Status = 0;
    uint32_t u32Unlock = 0;
    // Counts every status read, including those that returned the time-out result 5.
    int nStatusReads = 0;
    // au8Data is set only when a data phase ran and then holds the buffer afterwards, which for a
    // read is the device's answer; au8Status is the 12-byte record of the last status read.
    Bytes au8Data;
    Bytes au8Status;

    // Only call results count, so a status record carrying a non-zero status byte, as with
    // device.cmd.8070.status=6, still passes Good.
    bool Good() const { return (u32Lock | u32Block | u32Data | u32Status | u32Unlock) == 0; }
};

// Fixture for device.so that resolves DeviceControl and wraps it in the installer's call pattern;
// m_u32Sequence and m_au8Last persist across calls within one load.
class SimDeviceTest : public SimTestEnv {
protected:
    SimDeviceTest() : SimTestEnv("device.so") {}

    // Resets the sequence to 0 so that the first command block of every load carries 1.
    void Open()
    {
        Load();
        m_pfnControl = reinterpret_cast<DeviceControlFn>(Symbol("DeviceControl"));
        ASSERT_NE(m_pfnControl, nullptr);
        m_u32Sequence = 0;
    }

    // Each case starts from an unloaded library with its transcript file removed, so the lines and
    // violations checked afterwards come from that case alone, and the next load is load 1 again,
    // as the "log of load 2" case relies on.
    void Reopen()
    {
        Unload();
        unlink(Transcript().c_str());
        Open();
    }

    // Every call passes 0 as the second and third arguments and a count pointer, all of which the
    // device insists on; the transferred count is dropped, and for reads the device fills a_au8 in
    // place.
    uint32_t Call(uint32_t a_u32Op, Bytes &a_au8)
    {
        uint32_t u32Transferred = 0;
        return m_pfnControl(a_u32Op, 0, 0, a_au8.data(), static_cast<uint32_t>(a_au8.size()), &u32Transferred);
    }

    // The zero-filled buffer lives in m_au8Last so the reply survives the call; Command takes the
    // status record from it and BlockingFactorAnswer the answer.
    uint32_t Call(uint32_t a_u32Op, size_t a_sizetLength)
    {
        m_au8Last.assign(a_sizetLength, 0);
        return Call(a_u32Op, m_au8Last);
    }

    // Lock and unlock each pass exactly four zero bytes; other sizes or contents are departures.
    uint32_t Lock() { return Call(kLock, 4); }
    uint32_t Unlock() { return Call(kUnlock, 4); }

    // Pre-increment, so the first block after Open carries 1; a block the device rejects has still
    // used its number, as the "command write fails" case expects.
    uint32_t WriteBlock(uint16_t a_u16Command, uint32_t a_u32Length, const Params &a_params)
    {
        Bytes au8 = Block(++m_u32Sequence, a_u32Length, a_u16Command, a_params);
        return Call(kWrite, au8);
    }

    // One command as the installer sends it: the number is used only after
    // a good lock, every failure unlocks, and a time-out reads again.
    Outcome Command(uint16_t a_u16Command, const Params &a_params, Bytes a_au8Data = {})
    {
        Outcome outcome;
        // A failed lock returns at once with no block and no unlock, so it uses no sequence
        // number.
        if ((outcome.u32Lock = Lock()) != 0) {
            return outcome;
        }
        auto u32Length = static_cast<uint32_t>(a_au8Data.size());
        outcome.u32Block = WriteBlock(a_u16Command, u32Length, a_params);
        // Commands announced with length 0, such as 0x72, 0x82 and 0x75, have no data phase.
        if (outcome.u32Block == 0 && u32Length != 0) {
            // Bit 0x8000 marks data coming from the device: 0x8070 reads its 4-byte answer, while
            // 0x81 writes a chunk.
            outcome.u32Data = Call((a_u16Command & 0x8000) != 0 ? kRead : kWrite, a_au8Data);
            outcome.au8Data = a_au8Data;
        }
        // The status read runs only after a good block and data phase; otherwise control goes
        // straight to the unlock, which the device accepts after a failed call.
        if (outcome.u32Block == 0 && outcome.u32Data == 0) {
            do {
                ++outcome.nStatusReads;
                outcome.u32Status = Call(kRead, 12);
            } while (outcome.u32Status == 5 && outcome.nStatusReads < 100);
            // Taken after the loop, so it holds the record of the last read only.
            outcome.au8Status = m_au8Last;
        }
        // Runs whatever happened after a good lock, so every locked command is released.
        outcome.u32Unlock = Unlock();
        return outcome;
    }

    // Runs a command whose data phase reads a_sizetLength bytes; callers use it for commands with
    // bit 0x8000 set, since without it these zeros would be written.
    Outcome Read(uint16_t a_u16Command, const Params &a_params, size_t a_sizetLength)
    {
        return Command(a_u16Command, a_params, Bytes(a_sizetLength, 0));
    }

    // Operation 29 is called outside any lock with 8 bytes; the first four hold the blocking
    // factor low byte first, and a_u32Result receives the call's result.
    Bytes BlockingFactorAnswer(uint32_t &a_u32Result)
    {
        a_u32Result = Call(kBlockingFactor, 8);
        return m_au8Last;
    }

    DeviceControlFn m_pfnControl = nullptr;
    uint32_t m_u32Sequence = 0;
    Bytes m_au8Last;
};

// Three loads as the installer runs them: log download, package download in 4096-byte chunks, and
// restart; afterwards there must be no violation, the expected lines must appear, and the received
// file must equal the package.
TEST_F(SimDeviceTest, GoodLogDownloadAndRestartPassWithoutViolation)
{
    // In scenario text "\\n" is an escape inside the value while the real newline ends the item;
    // the log is 18 characters, a newline and ü, 20 code units or 40 bytes.
    Scenario("device.log=Firmware UID: AB12\\n\xC3\xBC\ndevice.timeout=2500\ndevice.maxtransfer=4096\n");
    Bytes au8Log = Utf16Be(u"Firmware UID: AB12\n\u00FC");
    Bytes au8Package = Pattern(10000);

    Open();
    // 0x8070 answers the log size big-endian, here Big32(40) = 00000028.
    Outcome outcome = Read(0x8070, kLogSizeParams, 4);
    EXPECT_TRUE(outcome.Good());
    EXPECT_EQ(outcome.au8Data, Big32(static_cast<uint32_t>(au8Log.size())));
    outcome = Read(0x8071, kNoParams, au8Log.size());
    EXPECT_TRUE(outcome.Good());
    EXPECT_EQ(outcome.au8Data, au8Log);
    EXPECT_TRUE(Command(0x72, kNoParams).Good());
    Unload();

    Open();
    // 0x8080 announces the package and answers the time-out and maximum transfer from the
    // scenario, big-endian: 0x9c4 is 2500 and 0x1000 is 4096.
    outcome = Read(0x8080, SizeParams(10000), 8);
    EXPECT_TRUE(outcome.Good());
    EXPECT_EQ(Hex(outcome.au8Data), "000009c400001000");
    uint32_t u32Result = 1;
    // 256 is the default blocking factor, in its first four bytes.
    EXPECT_EQ(Hex(BlockingFactorAnswer(u32Result)).substr(0, 8), "00000100");
    EXPECT_EQ(u32Result, 0u);
    // 10000 bytes in chunks of at most 4096 start at 0, 4096 and 8192; the last is 10000 - 8192 =
    // 1808 bytes.
    for (size_t sizetAt : {size_t{0}, size_t{4096}, size_t{8192}}) {
        size_t sizetEnd = std::min<size_t>(10000, sizetAt + 4096);
        EXPECT_TRUE(Command(0x81, kNoParams, Bytes(au8Package.begin() + sizetAt, au8Package.begin() + sizetEnd)).Good());
    }
    // 0x82 ends the download once the chunks add up to the announced 10000.
    EXPECT_TRUE(Command(0x82, kNoParams).Good());
    Unload();

    Open();
    // Restart query; the default answer bytes 11 00 let 0x75 restart.
    outcome = Read(0x8001, kRebootParams, 2);
    EXPECT_TRUE(outcome.Good());
    EXPECT_EQ(Hex(outcome.au8Data), "1100");
    EXPECT_TRUE(Command(0x75, kNoParams).Good());
    Unload();

    // Received() names the file holding the chunk data the device took in.
    EXPECT_TRUE(Violations().empty()) << AllLines();
    std::string szReceived = OsTestReadFile(Received());
    EXPECT_EQ(Bytes(szReceived.begin(), szReceived.end()), au8Package);
    // A good status record: 12 bytes with status byte 0 at offset 8, where device.cmd.*.status
    // puts its value.
    const std::string szStatus = "status 53545300a5a5a5a500a5a5a5";
    // Lines read "device <load> <step> ...", with steps counted per load from 1 and step 0 for
    // load and unload; an event carries the step of the call that raised it. In load 2: lock 1,
    // block 2, answer 3, status 4 with download-begin, unlock 5, operation 29 at 6, then five
    // steps per chunk put data phases at 9, 14 and 19, and the 0x82 block (sequence 5) at 23 with
    // its status and download-end at 24.
    for (const std::string &szLine : {
             "device 1 0 load pid=" + std::to_string(getpid()),
             std::string("device 1 1 op=35 len=4 res=0 lock"),
             "device 1 2 op=2 len=20 res=0 block " + Hex(Block(1, 4, 0x8070, kLogSizeParams)),
             "device 1 3 op=1 len=4 res=0 answer " + Hex(Big32(static_cast<uint32_t>(au8Log.size()))),
             "device 1 4 op=1 len=12 res=0 " + szStatus,
             std::string("device 1 5 op=36 len=4 res=0 unlock"),
             "device 1 7 op=2 len=20 res=0 block " + Hex(Block(2, static_cast<uint32_t>(au8Log.size()), 0x8071, kNoParams)),
             std::string("device 1 0 unload"),
             "device 2 2 op=2 len=20 res=0 block " + Hex(Block(1, 8, 0x8080, SizeParams(10000))),
             std::string("device 2 4 event download-begin size=10000"),
             std::string("device 2 6 op=29 len=8 res=0 blockingfactor 00000100a5a5a5a5"),
             std::string("device 2 9 op=2 len=4096 res=0 chunk offset=0 length=4096"),
             std::string("device 2 19 op=2 len=1808 res=0 chunk offset=8192 length=1808"),
             "device 2 23 op=2 len=20 res=0 block " + Hex(Block(5, 0, 0x82, kNoParams)),
             std::string("device 2 24 event download-end received=10000"),
             "device 3 2 op=2 len=20 res=0 block " + Hex(Block(1, 2, 0x8001, kRebootParams)),
             std::string("device 3 8 event restart"),
             std::string("device 3 0 unload"),
         }) {
        EXPECT_TRUE(HasLine(szLine)) << szLine << "\n" << AllLines();
    }
}

// Each case ends with one departure from the protocol: that last call must fail, and the load must
// record exactly one violation containing pszReason.
TEST_F(SimDeviceTest, EachDepartureIsOneViolationAndAFailedCall)
{
    // blLockedAfter marks cases whose failed call leaves the lock held; the loop then unlocks as
    // the installer would, and that unlock must succeed without a second violation.
    struct Case {
        const char *pszName;
        std::string szScenario;
        std::function<uint32_t()> pfnRun; // the last call is the departure
        bool blLockedAfter;                // the installer then unlocks
        const char *pszReason;
    };
    // Keeps only bytes 2 and 3 of the big-endian 0x8070 answer; the Outcome is not checked, so it
    // still returns a size when the scenario fails 0x8070.
    auto logSize = [this] {
        Outcome outcome = Read(0x8070, kLogSizeParams, 4);
        return (static_cast<uint32_t>(outcome.au8Data[2]) << 8) | outcome.au8Data[3];
    };
    // Announces the package with 0x8080, then calls operation 29, the order the device needs
    // before it takes chunks.
    auto beginDownload = [this](uint32_t a_u32Size) {
        EXPECT_TRUE(Read(0x8080, SizeParams(a_u32Size), 8).Good());
        uint32_t u32Result = 1;
        BlockingFactorAnswer(u32Result);
        EXPECT_EQ(u32Result, 0u);
    };
    // Writes the given bytes with operation 2 without touching m_u32Sequence, for blocks with a
    // chosen sequence number or a damaged field.
    auto raw = [this](Bytes a_au8) { return Call(kWrite, a_au8); };
    const std::string szSmallChunks = "device.maxtransfer=4096\n";
    // pszReason only needs to appear somewhere in the violation text, so "data length" matches any
    // message that contains it.
    const Case acases[] = {
        {"block without a lock", "", [&] { return WriteBlock(0x8070, 4, kLogSizeParams); }, false, "operation 2 in phase idle"},
        {"lock with a non-zero byte", "", [&] { Bytes au8 = {1, 0, 0, 0}; return Call(kLock, au8); }, false, "lock needs 4 zero bytes"},
        {"lock of 8 bytes", "", [&] { return Call(kLock, 8); }, false, "lock needs 4 zero bytes"},
        {"lock while locked", "", [&] { Lock(); return Lock(); }, true, "lock while the scanner is locked"},
        {"unlock without a lock", "", [&] { return Unlock(); }, false, "unlock without a lock"},
        {"unlock with a non-zero byte", "", [&] { Lock(); Bytes au8 = {0, 0, 0, 1}; return Call(kUnlock, au8); }, true,
         "unlock needs 4 zero bytes"},
        {"block signature", "", [&] { Lock(); Bytes au8 = Block(1, 4, 0x8070, kLogSizeParams); au8[2] = 'X'; return raw(au8); },
         true, "signature is not CMD"},
        {"block of 16 bytes", "", [&] { Lock(); return Call(kWrite, 16); }, true, "command block of 16 bytes"},
        {"sequence starting at 2", "", [&] { Lock(); return raw(Block(2, 4, 0x8070, kLogSizeParams)); }, true, "sequence 2, expected 1"},
        {"sequence repeated", "", [&] { Read(0x8070, kLogSizeParams, 4); Lock(); return raw(Block(1, 4, 0x8070, kLogSizeParams)); },
         true, "sequence 1, expected 2"},
        {"bytes 18-19 not zero", "", [&] { Lock(); Bytes au8 = Block(1, 4, 0x8070, kLogSizeParams); au8[19] = 1; return raw(au8); },
         true, "bytes 18-19 are not zero"},
        {"unknown command", "", [&] { Lock(); return WriteBlock(0x99, 0, kNoParams); }, true, "unknown command 0x99"},
        {"0x8070 of 8 bytes", "", [&] { Lock(); return WriteBlock(0x8070, 8, kLogSizeParams); }, true, "data length 8, expected 4"},
        {"0x8070 parameters", "", [&] { Lock(); return WriteBlock(0x8070, 4, {0, 0, 0, 4}); }, true, "parameters 00000004"},
        {"0x8001 parameters", "", [&] { Lock(); return WriteBlock(0x8001, 2, {0x11, 0, 0, 0}); }, true, "parameters 11000000"},
        {"0x8080 of 4 bytes", "", [&] { Lock(); return WriteBlock(0x8080, 4, SizeParams(10)); }, true, "data length 4, expected 8"},
        {"data phase in the wrong direction", "", [&] { Lock(); WriteBlock(0x8070, 4, kLogSizeParams); return Call(kWrite, 4); },
         true, "data phase of 0x8070 as operation 2"},
        {"data phase of the wrong length", "", [&] { Lock(); WriteBlock(0x8070, 4, kLogSizeParams); return Call(kRead, 8); }, true,
         "with 8 bytes, expected operation 1 with 4"},
        {"status read of 8 bytes", "",
         [&] { Lock(); WriteBlock(0x8070, 4, kLogSizeParams); Call(kRead, 4); return Call(kRead, 8); }, true, "status read of 8 bytes"},
        {"second status read", "",
         [&] { Lock(); WriteBlock(0x8070, 4, kLogSizeParams); Call(kRead, 4); Call(kRead, 12); return Call(kRead, 12); }, true,
         "operation 1 in phase done"},
        {"unlock before the data phase", "", [&] { Lock(); WriteBlock(0x8070, 4, kLogSizeParams); return Unlock(); }, false,
         "unlock in phase data with no failed call"},
        {"unlock before the status read", "",
         [&] { Lock(); WriteBlock(0x8070, 4, kLogSizeParams); Call(kRead, 4); return Unlock(); }, false,
         "unlock in phase status with no failed call"},
        {"0x8071 before 0x8070", "", [&] { Lock(); return WriteBlock(0x8071, 10, kNoParams); }, true,
         "0x8071 without a successful 0x8070"},
        {"0x8071 after a failed 0x8070", "device.cmd.8070.status=6\n",
         [&] { uint32_t u32Size = logSize(); Lock(); return WriteBlock(0x8071, u32Size, kNoParams); }, true,
         "0x8071 without a successful 0x8070"},
        {"0x8071 longer than the log", "",
         [&] { uint32_t u32Size = logSize(); Lock(); return WriteBlock(0x8071, u32Size + 2, kNoParams); }, true, "data length"},
        {"0x72 before 0x8071", "", [&] { logSize(); Lock(); return WriteBlock(0x72, 0, kNoParams); }, true,
         "0x72 without a successful 0x8071"},
        {"0x81 outside a download", "", [&] { Lock(); return WriteBlock(0x81, 100, kNoParams); }, true, "0x81 outside a download"},
        {"chunk before the blocking factor", "",
         [&] { Read(0x8080, SizeParams(100), 8); Lock(); return WriteBlock(0x81, 100, kNoParams); }, true,
         "announced chunk size is 0"},
        {"chunk above the chunk size", szSmallChunks, [&] { beginDownload(10000); Lock(); return WriteBlock(0x81, 5000, kNoParams); },
         true, "chunk of 5000 bytes, chunk size 4096"},
        {"short chunk that is not the last", szSmallChunks,
         [&] { beginDownload(10000); Lock(); return WriteBlock(0x81, 1000, kNoParams); }, true, "with 10000 bytes remaining"},
        {"chunk beyond the announced size", szSmallChunks,
         [&] {
             // 100 bytes announced and all sent in one chunk, so 0 bytes remain when the next
             // chunk is announced.
             beginDownload(100);
             Command(0x81, kNoParams, Pattern(100));
             Lock();
             return WriteBlock(0x81, 100, kNoParams);
         },
         true, "with 0 bytes remaining"},
        {"0x82 before the package is complete", szSmallChunks,
         [&] {
             // Only 4096 of the announced 10000 bytes arrive before 0x82.
             beginDownload(10000);
             Command(0x81, kNoParams, Pattern(4096));
             Lock();
             return WriteBlock(0x82, 0, kNoParams);
         },
         true, "chunks add up to 4096 bytes, 0x8080 announced 10000"},
        {"0x82 outside a download", "", [&] { Lock(); return WriteBlock(0x82, 0, kNoParams); }, true, "0x82 outside a download"},
        {"chunk after a failed chunk", szSmallChunks + "device.cmd.81.status#1=6\n",
         [&] {
             // status#1=6 fails the first chunk, making the next chunk the departure; by contrast
             // 0x82 after a failed chunk is accepted in "status of the second chunk".
             beginDownload(10000);
             Command(0x81, kNoParams, Pattern(4096));
             Lock();
             return WriteBlock(0x81, 4096, kNoParams);
         },
         true, "0x81 after a failed chunk"},
        {"0x75 without 0x8001", "", [&] { Lock(); return WriteBlock(0x75, 0, kNoParams); }, true, "0x75 without a 0x8001 answer"},
        {"0x75 after an answer of 16", "device.rebootanswer=1000\n",
         [&] { Read(0x8001, kRebootParams, 2); Lock(); return WriteBlock(0x75, 0, kNoParams); }, true, "0x75 without a 0x8001 answer"},
        {"0x75 after a failed 0x8001", "device.cmd.8001.status=6\n",
         [&] { Read(0x8001, kRebootParams, 2); Lock(); return WriteBlock(0x75, 0, kNoParams); }, true, "0x75 without a 0x8001 answer"},
        {"operation 29 while locked", "", [&] { Lock(); return Call(kBlockingFactor, 8); }, true, "operation 29 while the scanner is locked"},
        {"operation 29 of 4 bytes", "", [&] { return Call(kBlockingFactor, 4); }, false, "operation 29 needs 8 bytes"},
        {"no count pointer", "", [&] { Bytes au8(4, 0); return m_pfnControl(kLock, 0, 0, au8.data(), 4, nullptr); }, false,
         "no count of bytes transferred"},
        {"second argument not 0", "",
         [&] { Bytes au8(4, 0); uint32_t u32 = 0; return m_pfnControl(kLock, 1, 0, au8.data(), 4, &u32); }, false,
         "second or third argument not 0"},
        {"null buffer", "", [&] { uint32_t u32 = 0; return m_pfnControl(kLock, 0, 0, nullptr, 4, &u32); }, false, "null buffer"},
        {"unknown operation", "", [&] { return Call(7, 4); }, false, "unknown operation 7"},
    };
    // Scenario is set before Reopen, so each new load reads that case's items.
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        Scenario(c.szScenario);
        Reopen();
        EXPECT_NE(c.pfnRun(), 0u);
        if (c.blLockedAfter) {
            EXPECT_EQ(Unlock(), 0u) << "the unlock after a failed call is accepted";
        }
        Unload();
        std::vector<std::string> aszViolations = Violations();
        // ASSERT leaves the test at the first case with the wrong count, since the next line reads
        // element 0.
        ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
        EXPECT_NE(aszViolations[0].find(c.pszReason), std::string::npos) << aszViolations[0];
    }
}

// Each case sets scenario items and checks their effect; none may record a violation, since each
// injected failure is followed by the installer's usual unlock.
TEST_F(SimDeviceTest, ScenarioItemsTakeEffect)
{
    struct Case {
        const char *pszName;
        std::string szScenario;
        std::function<void()> pfnCheck;
    };
    const Case acases[] = {
        {"nth lock fails", "device.lock#2=7\n",
         [&] {
             EXPECT_TRUE(Read(0x8070, kLogSizeParams, 4).Good());
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).u32Lock, 7u);
             EXPECT_TRUE(Read(0x8070, kLogSizeParams, 4).Good()) << "a failed lock uses no sequence number";
         }},
        {"command write fails", "device.cmd.8070.write#1=31\n",
         [&] {
             // The block write returns 31, so no data phase or status read follows, and the unlock
             // still succeeds.
             Outcome outcome = Read(0x8070, kLogSizeParams, 4);
             EXPECT_EQ(outcome.u32Block, 31u);
             EXPECT_EQ(outcome.u32Unlock, 0u);
             EXPECT_TRUE(Read(0x8070, kLogSizeParams, 4).Good()) << "the failed block used number 1";
         }},
        {"data phase fails", "device.cmd.8070.data=9\n",
         [&] {
             Outcome outcome = Read(0x8070, kLogSizeParams, 4);
             EXPECT_EQ(outcome.u32Data, 9u);
             EXPECT_EQ(outcome.u32Unlock, 0u);
         }},
        {"status byte", "device.cmd.8070.status=6\n",
         [&] { EXPECT_EQ(Hex(Read(0x8070, kLogSizeParams, 4).au8Status), "53545300a5a5a5a506a5a5a5"); }},
        {"bad status signature", "device.cmd.8070.signature=53545301\n",
         [&] { EXPECT_EQ(Hex(Read(0x8070, kLogSizeParams, 4).au8Status), "53545301a5a5a5a500a5a5a5"); }},
        {"time-outs on a status read", "device.cmd.8070.timeouts=2\n",
         [&] {
             // Two time-outs then a good read make three reads; the transcript folds the time-outs
             // into one line at step 4, and the good read takes step 6.
             Outcome outcome = Read(0x8070, kLogSizeParams, 4);
             EXPECT_TRUE(outcome.Good());
             EXPECT_EQ(outcome.nStatusReads, 3);
             Unload();
             EXPECT_TRUE(HasLine("device 1 4 op=1 len=12 res=5 timeout x2")) << AllLines();
             EXPECT_TRUE(HasLine("device 1 6 op=1 len=12 res=0 status 53545300a5a5a5a500a5a5a5")) << AllLines();
         }},
        {"status read fails", "device.cmd.8070.statusread=4\n",
         [&] {
             Outcome outcome = Read(0x8070, kLogSizeParams, 4);
             EXPECT_EQ(outcome.u32Status, 4u);
             EXPECT_EQ(outcome.u32Unlock, 0u);
         }},
        {"unlock fails but releases", "device.cmd.8070.unlock#1=3\n",
         [&] {
             // The unlock returns 3, yet the next lock succeeds, so the device released the lock
             // anyway.
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).u32Unlock, 3u);
             EXPECT_TRUE(Read(0x8070, kLogSizeParams, 4).Good());
         }},
        {"blocking factor fails", "device.op29=1\n",
         [&] {
             uint32_t u32Result = 0;
             BlockingFactorAnswer(u32Result);
             EXPECT_EQ(u32Result, 1u);
         }},
        {"blocking factor, little-endian", "device.blockingfactor=512\n",
         [&] {
             // 512 low byte first is 00 02 00 00.
             uint32_t u32Result = 1;
             EXPECT_EQ(Hex(BlockingFactorAnswer(u32Result)), "00020000a5a5a5a5");
         }},
        {"time-out and maximum transfer, big-endian", "device.timeout=2500\ndevice.maxtransfer=4096\n",
         [&] { EXPECT_EQ(Hex(Read(0x8080, SizeParams(1), 8).au8Data), "000009c400001000"); }},
        {"reboot answer read low byte first", "device.rebootanswer=0011\n",
         [&] {
             // Bytes 00 11 read low byte first give 0x1100, which 0x75 accepts; the case "0x75
             // after an answer of 16" shows bytes 10 00 refused.
             EXPECT_EQ(Hex(Read(0x8001, kRebootParams, 2).au8Data), "0011");
             EXPECT_TRUE(Command(0x75, kNoParams).Good()) << "0x1100 allows the restart";
         }},
        {"log text as UTF-16 big-endian", "device.log=A\\t\\n\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\n",
         [&] {
             // U+1F600 becomes a surrogate pair, so six characters are 7 code units, 14 bytes.
             Bytes au8Log = Utf16Be(u"A\t\n\u00FC\u20AC\U0001F600");
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).au8Data, Big32(static_cast<uint32_t>(au8Log.size())));
             EXPECT_EQ(Read(0x8071, kNoParams, au8Log.size()).au8Data, au8Log);
         }},
        {"announced log size cuts the log", "device.log=ABC\ndevice.logsize=3\n",
         [&] {
             // logsize=3 announces 3 bytes, and 0x8071 returns the first 3 of 00 41 00 42 00 43.
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).au8Data, Big32(3));
             EXPECT_EQ(Hex(Read(0x8071, kNoParams, 3).au8Data), "004100");
         }},
        {"empty log", "device.log=\n",
         [&] {
             // A size of 0 makes 0x8071 a zero-length command with no data phase, after which 0x72
             // is accepted.
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).au8Data, Big32(0));
             EXPECT_TRUE(Command(0x8071, kNoParams).Good());
             EXPECT_TRUE(Command(0x72, kNoParams).Good());
         }},
        {"status of the second chunk", "device.maxtransfer=100\ndevice.cmd.81.status#2=6\n",
         [&] {
             // With maxtransfer=100, 300 bytes go in chunks of 100; status#2=6 fails the second
             // chunk, 0x82 after it is still good, and download-end reports 200 received with
             // chunk-failed.
             Bytes au8Package = Pattern(300);
             EXPECT_TRUE(Read(0x8080, SizeParams(300), 8).Good());
             uint32_t u32Result = 1;
             BlockingFactorAnswer(u32Result);
             EXPECT_EQ(Hex(Command(0x81, kNoParams, Bytes(au8Package.begin(), au8Package.begin() + 100)).au8Status),
                       "53545300a5a5a5a500a5a5a5");
             EXPECT_EQ(Hex(Command(0x81, kNoParams, Bytes(au8Package.begin() + 100, au8Package.begin() + 200)).au8Status),
                       "53545300a5a5a5a506a5a5a5");
             EXPECT_TRUE(Command(0x82, kNoParams).Good());
             Unload();
             EXPECT_NE(AllLines().find("event download-end received=200 chunk-failed"), std::string::npos) << AllLines();
         }},
        {"log of load 2", "device.log@2=second\n",
         [&] {
             // "@2" applies only to the second load after Reopen; load 1 keeps the default log
             // "Simulated scanner log\n", 22 units or 44 bytes, while "second" gives 12.
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).au8Data, Big32(44));
             Open();
             EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).au8Data, Big32(12));
         }},
        {"no blocking factor: 0x82 without chunks", "device.op29=1\n",
         [&] {
             // With operation 29 failing, 0x82 is accepted after 0x8080 without any chunk.
             EXPECT_TRUE(Read(0x8080, SizeParams(100), 8).Good());
             uint32_t u32Result = 0;
             BlockingFactorAnswer(u32Result);
             EXPECT_EQ(u32Result, 1u);
             EXPECT_TRUE(Command(0x82, kNoParams).Good());
         }},
        {"maximum transfer 0: 0x82 without chunks", "device.maxtransfer=0\n",
         [&] {
             // With maximum transfer 0, 0x82 is likewise accepted without any chunk.
             EXPECT_TRUE(Read(0x8080, SizeParams(100), 8).Good());
             uint32_t u32Result = 1;
             BlockingFactorAnswer(u32Result);
             EXPECT_TRUE(Command(0x82, kNoParams).Good());
         }},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        Scenario(c.szScenario);
        Reopen();
        c.pfnCheck();
        Unload();
        EXPECT_TRUE(Violations().empty()) << AllLines();
    }
}

TEST_F(SimDeviceTest, WithoutScenarioFileEverythingSucceeds)
{
    // Without the scenario variable the device uses defaults: time-out 10000 (0x2710), maximum
    // transfer 65536 (0x10000), blocking factor 256, and no transcript file.
    unsetenv("SIMSCANNER_SCENARIO");
    Open();
    Bytes au8Log = Utf16Be(u"Simulated scanner log\n");
    EXPECT_EQ(Read(0x8070, kLogSizeParams, 4).au8Data, Big32(static_cast<uint32_t>(au8Log.size())));
    EXPECT_EQ(Read(0x8071, kNoParams, au8Log.size()).au8Data, au8Log);
    EXPECT_TRUE(Command(0x72, kNoParams).Good());
    EXPECT_EQ(Hex(Read(0x8080, SizeParams(100000), 8).au8Data), "0000271000010000");
    uint32_t u32Result = 1;
    EXPECT_EQ(Hex(BlockingFactorAnswer(u32Result)).substr(0, 8), "00000100");
    Bytes au8Package = Pattern(100000);
    // 100000 bytes go as one 65536-byte chunk and a last chunk of 34464.
    EXPECT_TRUE(Command(0x81, kNoParams, Bytes(au8Package.begin(), au8Package.begin() + 65536)).Good());
    EXPECT_TRUE(Command(0x81, kNoParams, Bytes(au8Package.begin() + 65536, au8Package.end())).Good());
    EXPECT_TRUE(Command(0x82, kNoParams).Good());
    EXPECT_TRUE(Read(0x8001, kRebootParams, 2).Good());
    EXPECT_TRUE(Command(0x75, kNoParams).Good());
    Unload();
    EXPECT_FALSE(OsTestExists(Transcript()));
}

// Load 2 restarts sequence numbers at 1 and forgets load 1's 0x8001 answer, so 0x75 is the only
// violation, at step 7: lock 1, block 2, data 3, status 4, unlock 5, lock 6, block 7.
TEST_F(SimDeviceTest, ReloadResetsThePerLoadState)
{
    Open();
    EXPECT_TRUE(Read(0x8070, kLogSizeParams, 4).Good());
    EXPECT_TRUE(Read(0x8001, kRebootParams, 2).Good());
    Unload();
    EXPECT_FALSE(StillLoaded());

    Open();
    EXPECT_TRUE(Read(0x8070, kLogSizeParams, 4).Good()) << "sequence numbers start at 1 again";
    Lock();
    // This unlock after the failed block is the installer's normal recovery and adds no violation.
    EXPECT_NE(WriteBlock(0x75, 0, kNoParams), 0u) << "the restart answer of load 1 is gone";
    Unlock();
    Unload();

    std::vector<std::string> aszViolations = Violations();
    ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
    EXPECT_EQ(aszViolations[0].rfind("VIOLATION device 2 7 0x75 without", 0), 0u) << aszViolations[0];
    EXPECT_TRUE(HasLine("device 2 2 op=2 len=20 res=0 block " + Hex(Block(1, 4, 0x8070, kLogSizeParams)))) << AllLines();
    EXPECT_TRUE(HasLine("device 1 0 unload"));
    EXPECT_TRUE(HasLine("device 2 0 unload"));
}

// A misspelled key is one violation at step 0 of load 1, and the valid item on the next line still
// applies.
TEST_F(SimDeviceTest, UnknownScenarioKeyIsAViolation)
{
    Scenario("device.cmd.8070.stauts=6\ndevice.cmd.8070.status=6\n");
    Open();
    EXPECT_EQ(Hex(Read(0x8070, kLogSizeParams, 4).au8Status), "53545300a5a5a5a506a5a5a5") << "the good line still counts";
    Unload();
    std::vector<std::string> aszViolations = Violations();
    ASSERT_EQ(aszViolations.size(), 1u) << AllLines();
    EXPECT_EQ(aszViolations[0], "VIOLATION device 1 0 unknown scenario key 'device.cmd.8070.stauts'");
}

} // namespace
