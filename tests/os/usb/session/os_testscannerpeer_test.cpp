#include "os_testscannerpeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Pipe = OsTestScannerPipe;
using namespace std::string_literals;

constexpr int kWaitMs = 3000;
constexpr int kQuietMs = 300;

const std::string kToken = "1234567";
const std::string kLockRequest =
    "<task bytes='00000000000000000170' id='00000000000000000001' reply='00000000000000000000'>\n"
    "\t<resourcelock>\n\t\t<userid><![CDATA[tester]]></userid>\n\t\t<getinquiry>true</getinquiry>\n"
    "\t\t<pcid>{0a1b}</pcid>\n\t</resourcelock>\n</task>\n"s;
const std::string kUnlockRequest =
    "<task bytes='00000000000000000140' id='00000000000000000002' reply='00000000000000000000'>\n"
    "\t<resourceunlock>\n\t\t<lockid>42</lockid>\n\t</resourceunlock>\n</task>\n"s;

// A client on plain sockets, as the scanner's other side would be.
class PeerClient {
public:
    explicit PeerClient(uint16_t a_u16Port)
    {
        m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(a_u16Port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_hSocket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    }
    ~PeerClient() { close(m_hSocket); }
    PeerClient(const PeerClient &) = delete;
    PeerClient &operator=(const PeerClient &) = delete;

    bool Send(const std::string &a_sz)
    {
        return send(m_hSocket, a_sz.data(), a_sz.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a_sz.size());
    }
    // What one read brings within the wait; "" and *a_pblEof on the peer's close.
    std::string ReadOnce(int a_lWaitMs = kWaitMs, bool *a_pblEof = nullptr)
    {
        pollfd pfd{m_hSocket, POLLIN, 0};
        char ach[4096];
        bool blReadable = poll(&pfd, 1, a_lWaitMs) == 1;
        ssize_t sRead = blReadable ? recv(m_hSocket, ach, sizeof(ach), 0) : -1;
        // A close with the client's bytes unread arrives as a reset.
        if (a_pblEof != nullptr) {
            *a_pblEof = blReadable && sRead <= 0;
        }
        return std::string(ach, static_cast<size_t>(std::max<ssize_t>(sRead, 0)));
    }
    // Up to a_sizet bytes, fewer when the peer closes or falls silent.
    std::string Read(size_t a_sizet)
    {
        std::string sz;
        for (std::string szPart = "-"; sz.size() < a_sizet && !szPart.empty();) {
            szPart = ReadOnce();
            sz += szPart;
        }
        return sz;
    }
    bool Echo() { return Send(kToken + '\0') && ReadOnce() == kToken + '\0'; }
    // A frame's header and as much payload as its total length names.
    std::string ReadFrame()
    {
        std::string sz = Read(kOsTestScannerHeaderSize);
        return sz.size() < kOsTestScannerHeaderSize ? sz : sz + Read(OsTestScannerDecode(sz.data()).u32Total - sz.size());
    }
    bool ClosedByPeer()
    {
        bool blEof = false;
        ReadOnce(kWaitMs, &blEof);
        return blEof;
    }

private:
    int m_hSocket = -1;
};

std::string Payload(const std::string &a_szFrame)
{
    return a_szFrame.substr(std::min(a_szFrame.size(), kOsTestScannerHeaderSize));
}

TEST(ScannerPeerTest, FramesAreLittleEndianWithTheirSixteenByteHeader)
{
    std::string szFrame = OsTestScannerFrame("abcd", 0x01020307);
    EXPECT_EQ(szFrame, "\x14\0\0\0\x01\0\x10\0\0\0\0\0\x07\x03\x02\x01"
                       "abcd"s);
    OsTestScannerHeader header = OsTestScannerDecode(szFrame.data());
    EXPECT_EQ(header.u32Total, 20u);
    EXPECT_EQ(header.u16Version, 1);
    EXPECT_EQ(header.u16HeaderLength, 16);
    EXPECT_EQ(header.u32LockId, 0x01020307u);
}

TEST(ScannerPeerTest, EchoesEachNewConnectionOrFailsAsScripted)
{
    enum Outcome { kText, kOtherText, kEof, kNothing };
    const struct {
        OsTestEcho echo;
        Outcome outcome;
        std::string szFirstRead;
    } acase[] = {
        {OsTestEcho::Echo, kText, kToken + '\0'},
        {OsTestEcho::Split, kText, kToken.substr(0, 4)},
        {OsTestEcho::Wrong, kOtherText, ""},
        {OsTestEcho::Close, kEof, ""},
        {OsTestEcho::Silent, kNothing, ""},
    };
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    for (const auto &c : acase) {
        SCOPED_TRACE(static_cast<int>(c.echo));
        peer.ScriptEcho(Pipe::Control, c.echo);
        PeerClient client(peer.Port(Pipe::Control));
        ASSERT_TRUE(client.Send(kToken + '\0'));
        bool blEof = false;
        std::string szRead = client.ReadOnce(c.outcome == kNothing ? kQuietMs : kWaitMs, &blEof);
        EXPECT_EQ(blEof, c.outcome == kEof);
        if (c.outcome == kText) {
            EXPECT_EQ(szRead, c.szFirstRead);
        } else if (c.outcome == kOtherText) {
            EXPECT_FALSE(szRead.empty());
            EXPECT_NE(std::string(szRead.c_str()), kToken);
        } else {
            EXPECT_EQ(szRead, "");
        }
    }
    EXPECT_EQ(peer.Connections(Pipe::Control), 5);
    EXPECT_TRUE(peer.AwaitLine("control echo " + kToken));
    EXPECT_TRUE(peer.Violations().empty());
}

TEST(ScannerPeerTest, AnswersLockRequestsBusyThenWithItsPortsInTheScriptedOrder)
{
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    peer.ScriptLock({.szStatus = "busy", .lTimes = 2});
    peer.ScriptLock({.u32LockId = 42, .vpipePorts = {Pipe::MgrOut, Pipe::MgrIn, Pipe::BulkIn}, .lReadTimeoutS = 30});
    PeerClient clientOut(peer.Port(Pipe::LockOut));
    ASSERT_TRUE(clientOut.Echo());
    PeerClient clientIn(peer.Port(Pipe::LockIn));
    ASSERT_TRUE(clientIn.Echo());
    std::vector<std::string> vszReply;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clientOut.Send(OsTestScannerFrame(kLockRequest)));
        vszReply.push_back(clientIn.ReadFrame());
    }
    EXPECT_NE(vszReply[0].find("<status>busy</status>"), std::string::npos);
    EXPECT_NE(vszReply[1].find("<status>busy</status>"), std::string::npos);
    const std::string &szReply = vszReply[2];
    ASSERT_GT(szReply.size(), kOsTestScannerHeaderSize);
    EXPECT_EQ(OsTestScannerDecode(szReply.data()).u32LockId, 42u);
    EXPECT_EQ(szReply.back(), '\0');
    EXPECT_NE(szReply.find("<status>success</status>"), std::string::npos);
    EXPECT_NE(szReply.find("<lockid>42</lockid>"), std::string::npos);
    EXPECT_NE(szReply.find("<readtimeout>30</readtimeout>"), std::string::npos);
    size_t sizetMgrOut = szReply.find("<mgrout>" + std::to_string(peer.Port(Pipe::MgrOut)) + "</mgrout>");
    size_t sizetMgrIn = szReply.find("<mgrin>" + std::to_string(peer.Port(Pipe::MgrIn)) + "</mgrin>");
    size_t sizetBulkIn = szReply.find("<bulkin>" + std::to_string(peer.Port(Pipe::BulkIn)) + "</bulkin>");
    EXPECT_LT(sizetMgrOut, sizetMgrIn);
    EXPECT_LT(sizetMgrIn, sizetBulkIn);
    EXPECT_NE(sizetBulkIn, std::string::npos);
    EXPECT_EQ(szReply.find("<control>"), std::string::npos);
    EXPECT_EQ(peer.Received(Pipe::LockOut).size(), 3u);
    EXPECT_TRUE(peer.Violations().empty());
}

TEST(ScannerPeerTest, AnswersOrRefusesEachLockRequestAsScripted)
{
    enum Outcome { kFrame, kNothing, kEof };
    using Kind = OsTestLockReply::Kind;
    const struct {
        OsTestLockReply reply;
        std::string szRequest;
        Outcome outcome;
        std::string szHas;
        size_t sizetPayload;
    } acase[] = {
        {{.szStatus = "waking", .lWakingCount = 4, .lWakingMax = 2}, kLockRequest, kFrame,
         "<wakingcount>4</wakingcount>\n\t\t<wakingmax>2</wakingmax>", 0},
        {{.szStatus = "notowner"}, kLockRequest, kFrame, "<status>notowner</status>", 0},
        {{.u16Vid = 0x1a2b, .u16Pid = 0x00c4}, kLockRequest, kFrame, "<vid>1a2b</vid>\n\t\t<pid>00c4</pid>", 0},
        {{.szStatus = "sleepy"}, kLockRequest, kFrame, "<status>sleepy</status>", 0},
        {{.kind = Kind::Full1024}, kLockRequest, kFrame, "<status>success</status>", 1024},
        {{}, kUnlockRequest, kFrame, "<resourceunlock>\n\t\t<status>success</status>", 0},
        {{.kind = Kind::Silence}, kLockRequest, kNothing, "", 0},
        {{.kind = Kind::Drop}, kLockRequest, kEof, "", 0},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szHas + " " + std::to_string(c.outcome));
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        peer.ScriptLock(c.reply);
        PeerClient clientOut(peer.Port(Pipe::LockOut));
        PeerClient clientIn(peer.Port(Pipe::LockIn));
        ASSERT_TRUE(clientOut.Echo() && clientIn.Echo());
        ASSERT_TRUE(clientOut.Send(OsTestScannerFrame(c.szRequest)));
        if (c.outcome != kFrame) {
            bool blEof = false;
            EXPECT_EQ(clientIn.ReadOnce(c.outcome == kEof ? kWaitMs : kQuietMs, &blEof), "");
            EXPECT_EQ(blEof, c.outcome == kEof);
            continue;
        }
        std::string szPayload = Payload(clientIn.ReadFrame());
        EXPECT_NE(szPayload.find(c.szHas), std::string::npos) << szPayload;
        if (c.sizetPayload != 0) {
            EXPECT_EQ(szPayload.size(), c.sizetPayload);
            EXPECT_EQ(szPayload.find('\0'), std::string::npos);
        } else {
            EXPECT_EQ(szPayload.find('\0'), szPayload.size() - 1);
        }
        EXPECT_TRUE(peer.Violations().empty());
    }
}

// A held answer stops where it was told to, and only the client's going
// ends it.
TEST(ScannerPeerTest, AHeldAnswerStopsInsideItsFrameUntilTheClientGoes)
{
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    peer.ScriptLock({.u32LockId = 77, .lHoldAfter = 20});
    PeerClient clientOut(peer.Port(Pipe::LockOut));
    {
        PeerClient clientIn(peer.Port(Pipe::LockIn));
        ASSERT_TRUE(clientOut.Echo() && clientIn.Echo());
        ASSERT_TRUE(clientOut.Send(OsTestScannerFrame(kLockRequest)));
        std::string szHeld = clientIn.Read(20);
        ASSERT_EQ(szHeld.size(), 20u);
        EXPECT_EQ(OsTestScannerDecode(szHeld.data()).u32LockId, 77u);
        EXPECT_EQ(szHeld.substr(kOsTestScannerHeaderSize), "<tas");
        EXPECT_EQ(clientIn.ReadOnce(kQuietMs), "");
        EXPECT_FALSE(peer.AwaitLine("while held", 0));
    }
    EXPECT_TRUE(peer.AwaitLine("lockin close end-of-stream while held", kWaitMs));
    EXPECT_TRUE(peer.AwaitLine("lockin end 1", kWaitMs));
    EXPECT_TRUE(peer.Violations().empty());
}

TEST(ScannerPeerTest, DataPipesEchoOrSendTheScriptedFrames)
{
    using Kind = OsTestDataStep::Kind;
    const std::string szLong(100, 'L');
    const struct {
        Kind kind;
        std::string szPayload;
        std::string szFirstRead;
        std::string szAll;
        bool blDropped;
        int lTimes = 1;
    } acase[] = {
        {Kind::Echo, "", "", OsTestScannerFrame("ping"), false},
        {Kind::Answer, "pong", "", OsTestScannerFrame("pong"), false},
        {Kind::SplitHeader, "abcd", "\x14\0\0\0\x01\0"s, OsTestScannerFrame("abcd"), false},
        {Kind::SplitPayload, "abcdef", "\x16\0\0\0\x01\0\x10\0\0\0\0\0\0\0\0\0abc"s, OsTestScannerFrame("abcdef"), false},
        {Kind::Send, szLong, "", "\x74\0\0\0\x01\0\x10\0\0\0\0\0\0\0\0\0"s + szLong, false},
        {Kind::Stream, "abc", "", OsTestScannerFrame("abc") + OsTestScannerFrame("abc") + OsTestScannerFrame("abc"),
         false, 3},
        {Kind::WrongHeaderLength, "abcd", "", "\x14\0\0\0\x01\0\x14\0\0\0\0\0\0\0\0\0abcd"s, false},
        {Kind::ShortTotal, "abcd", "", "\x08\0\0\0\x01\0\x10\0\0\0\0\0\0\0\0\0abcd"s, false},
        {Kind::DropMidFrame, szLong, "", "\x74\0\0\0\x01\0\x10\0\0\0\0\0\0\0\0\0"s + szLong.substr(0, 50), true},
    };
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    for (const auto &c : acase) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        PeerClient client(peer.Port(Pipe::BulkIn));
        ASSERT_TRUE(client.Echo());
        peer.ScriptData(Pipe::BulkIn, {c.kind, c.szPayload, c.lTimes});
        if (c.kind == Kind::Echo || c.kind == Kind::Answer) {
            ASSERT_TRUE(client.Send(OsTestScannerFrame("ping")));
        }
        std::string szFirst = c.szFirstRead.empty() ? "" : client.ReadOnce();
        EXPECT_EQ(szFirst, c.szFirstRead);
        EXPECT_EQ(szFirst + client.Read(c.szAll.size() - szFirst.size()), c.szAll);
        if (c.blDropped) {
            EXPECT_TRUE(client.ClosedByPeer());
        }
    }
    EXPECT_EQ(peer.Received(Pipe::BulkIn), (std::vector<std::string>{"ping", "ping"}));
    EXPECT_TRUE(peer.Violations().empty());
}

TEST(ScannerPeerTest, EchoesUnscriptedFramesAndClosesAtTheEndOfTheStream)
{
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    {
        PeerClient client(peer.Port(Pipe::BulkOut));
        ASSERT_TRUE(client.Echo());
        for (const std::string &sz : {"one"s, std::string(70000, 'x')}) {
            ASSERT_TRUE(client.Send(OsTestScannerFrame(sz)));
            EXPECT_EQ(Payload(client.ReadFrame()), sz);
        }
    }
    EXPECT_TRUE(peer.AwaitLine("bulkout close end-of-stream"));
    EXPECT_EQ(peer.Received(Pipe::BulkOut).back().size(), 64u * 1024);
}

TEST(ScannerPeerTest, ClosesOnATlsClientHello)
{
    for (OsTestEcho echo : {OsTestEcho::Echo, OsTestEcho::Skip}) {
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        peer.SetEchoDefault(echo);
        PeerClient client(peer.Port(Pipe::Interrupt));
        ASSERT_TRUE(client.Send("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(32, 'r')));
        EXPECT_TRUE(client.ClosedByPeer());
        EXPECT_TRUE(peer.AwaitLine("interrupt close tls"));
        EXPECT_TRUE(peer.Violations().empty());
    }
}

TEST(ScannerPeerTest, CountsConnectionsPerPipe)
{
    OsTestScannerPeer peer;
    ASSERT_TRUE(peer.IsReady());
    {
        PeerClient clientA(peer.Port(Pipe::Control));
        PeerClient clientB(peer.Port(Pipe::Control));
        PeerClient clientC(peer.Port(Pipe::ImageRear));
        ASSERT_TRUE(clientA.Echo() && clientB.Echo() && clientC.Echo());
    }
    EXPECT_EQ(peer.Connections(Pipe::Control), 2);
    EXPECT_EQ(peer.Connections(Pipe::ImageRear), 1);
    EXPECT_EQ(peer.Connections(Pipe::ImageFront), 0);
    EXPECT_TRUE(peer.AwaitLine("control accept 2"));
    EXPECT_TRUE(peer.AwaitLine("imagerear close end-of-stream"));
}

TEST(ScannerPeerTest, FlagsWhatTheClientMustNotDo)
{
    OsTestScannerHeader headerV2;
    headerV2.u32Total = 20;
    headerV2.u16Version = 2;
    OsTestScannerHeader headerLong;
    headerLong.u32Total = 20;
    headerLong.u16HeaderLength = 20;
    OsTestScannerHeader headerShort;
    headerShort.u32Total = 4;
    const struct {
        Pipe pipe;
        OsTestEcho echo;
        bool blEcho;
        std::string szSend;
        std::string szViolation;
    } acase[] = {
        {Pipe::BulkOut, OsTestEcho::Echo, false, OsTestScannerFrame("abcd"), "VIOLATION bulkout: frame before echo"},
        {Pipe::BulkOut, OsTestEcho::Silent, false, kToken + '\0' + OsTestScannerFrame("abcd"),
         "VIOLATION bulkout: frame before echo"},
        {Pipe::Control, OsTestEcho::Echo, false, "\0"s, "VIOLATION control: empty echo token"},
        {Pipe::Control, OsTestEcho::Echo, true, OsTestScannerEncode(headerV2, "abcd"), "VIOLATION control: version 2"},
        {Pipe::Control, OsTestEcho::Echo, true, OsTestScannerEncode(headerLong, "abcd"),
         "VIOLATION control: header length 20 total 20"},
        {Pipe::MgrOut, OsTestEcho::Skip, false, OsTestScannerEncode(headerShort, ""),
         "VIOLATION mgrout: header length 16 total 4"},
        {Pipe::LockOut, OsTestEcho::Echo, true, OsTestScannerFrame("<task id='1'><resourcelock></resourcelock></task>"),
         "VIOLATION lockout: not a lock document"},
        {Pipe::LockOut, OsTestEcho::Echo, true, OsTestScannerFrame(kLockRequest + kUnlockRequest),
         "VIOLATION lockout: not a lock document"},
        {Pipe::Control, OsTestEcho::Echo, true, OsTestScannerFrame("fine"), ""},
    };
    for (const auto &c : acase) {
        SCOPED_TRACE(c.szViolation);
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        peer.ScriptEcho(c.pipe, c.echo);
        {
            PeerClient client(peer.Port(c.pipe));
            ASSERT_TRUE(!c.blEcho || client.Echo());
            ASSERT_TRUE(client.Send(c.szSend));
            ASSERT_TRUE(peer.AwaitLine(c.szViolation.empty() ? "control < total=" : c.szViolation));
        }
        std::vector<std::string> vszViolation = peer.Violations();
        if (c.szViolation.empty()) {
            EXPECT_TRUE(vszViolation.empty());
        } else {
            EXPECT_EQ(vszViolation, std::vector<std::string>{c.szViolation});
        }
    }
}

} // namespace
