/*
 * Drives an HTTP scanner test double through its two faces: a socket listener (plain or TLS) and a
 * simulated usbscan device whose OUT and IN pipes carry framed requests and replies. Each test
 * builds an OsTestHttpScanner, attaches an OsTestHttpScannerNet or OsTestHttpScannerUsb to it, and
 * talks to that face with NetClient or UsbClient. Per-endpoint answers are scripted beforehand,
 * and the test checks status codes, bodies, transcript lines, registration state, sequence numbers
 * and violation lines. RequestOf gives both faces the same method, target and body for an
 * endpoint, while Request and UsbRequest wrap them for the wire. Table-driven tests make a fresh
 * scanner per case so that scripts, counts and violations never carry over.
 */
#include "os_testhttpscanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kind = OsTestHttpAnswer::Kind;
using Endpoint = OsTestHttpEndpoint;

// Upper bound for every reply, read and USB wait; a passing case never reaches it, and a broken
// one ends instead of hanging.
constexpr int kWaitMs = 5000;
// Set as the scanner's poll wait so a poll with no event ends quickly (408 in "poll time-out");
// also the short wait for stall checks and the delay of the late answer in the USB violation
// cases.
constexpr uint32_t kPollWaitMs = 200;
// The PCID every register body carries and every poll and delete target repeats; violation cases
// use other values to trigger the PCID checks.
const std::string kPcid = "{0a1b2c3d}";
// A well-formed register with EventSeqNum "0"; its DisplayString holds escaped quotes, so the
// scanner must read JSON string escapes to accept it.
const std::string kRegisterBody = "{\"EventType\":\"SetOcpButtons\",\"EventButtons\":[{\"Id\":\"1\"}],\"PCID\":\"" +
                                  kPcid + "\",\"EventSeqNum\":\"0\",\"DisplayString\":\"a \\\"b\\\"\"}";

// A client on plain sockets (TLS through OpenSSL when given a context).
class NetClient {
public:
    // Connect and TLS handshake failures are only recorded with EXPECT, so the test keeps running
    // and fails later on the reply checks.
    NetClient(const char *a_szAddress, uint16_t a_u16Port, SSL_CTX *a_pctx = nullptr)
    {
        m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sockaddrin{};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_port = htons(a_u16Port);
        inet_pton(AF_INET, a_szAddress, &sockaddrin.sin_addr);
        EXPECT_EQ(connect(m_hSocket, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)), 0);
        if (a_pctx != nullptr) {
            m_pssl = SSL_new(a_pctx);
            SSL_set_fd(m_pssl, m_hSocket);
            EXPECT_EQ(SSL_connect(m_pssl), 1);
        }
    }
    // SSL_free does nothing on a null pointer, so plain clients need no check here.
    ~NetClient()
    {
        SSL_free(m_pssl);
        close(m_hSocket);
    }
    // The object owns the socket and SSL handle; a copy would close them twice.
    NetClient(const NetClient &) = delete;
    NetClient &operator=(const NetClient &) = delete;

    // One write call with no retry: a short write fails the expectation. MSG_NOSIGNAL keeps a peer
    // that already closed from raising SIGPIPE.
    void Send(const std::string &a_sz)
    {
        ssize_t sSent = m_pssl != nullptr ? SSL_write(m_pssl, a_sz.data(), static_cast<int>(a_sz.size()))
                                          : send(m_hSocket, a_sz.data(), a_sz.size(), MSG_NOSIGNAL);
        EXPECT_EQ(sSent, static_cast<ssize_t>(a_sz.size()));
    }
    // One reply within the wait; false when the peer closes or stays silent.
    bool Reply(unsigned *a_puStatus, std::string *a_pszBody, int a_lWaitMs = kWaitMs)
    {
        // Stays npos until the blank line ending the header has arrived.
        size_t sizetEnd = std::string::npos;
        size_t sizetLength = 0;
        // Reads until the buffer holds the header, its four-byte terminator and the body; e.g. a
        // header ending at 40 with Content-Length 15 needs 59 bytes.
        while (sizetEnd == std::string::npos || m_szBuffer.size() < sizetEnd + 4 + sizetLength) {
            if (!ReadSome(a_lWaitMs)) {
                return false;
            }
            sizetEnd = m_szBuffer.find("\r\n\r\n");
            size_t sizetAt = m_szBuffer.find("Content-Length: ");
            // Content-Length counts only when it comes before the header end; otherwise the body
            // length is taken as 0.
            sizetLength = sizetAt < sizetEnd ? std::stoul(m_szBuffer.substr(sizetAt + 16)) : 0;
        }
        *a_puStatus = static_cast<unsigned>(std::stoul(m_szBuffer.substr(9, 3)));
        *a_pszBody = m_szBuffer.substr(sizetEnd + 4, sizetLength);
        // Only the consumed reply is erased, so bytes of a following reply stay for the next call.
        m_szBuffer.erase(0, sizetEnd + 4 + sizetLength);
        return true;
    }
    // Half-closes the socket: the server sees end of input while this side can still read.
    void EndSending() { shutdown(m_hSocket, SHUT_WR); }
    // Drains until silence or end of stream; true only when the last read returned zero or an
    // error, not when the wait merely ran out.
    bool ClosedByPeer(int a_lWaitMs = kWaitMs)
    {
        while (ReadSome(a_lWaitMs)) {
        }
        return m_blClosed;
    }

private:
    // Poll is skipped when OpenSSL already holds decrypted bytes, because the socket can be idle
    // while data is ready. Returns false on timeout, poll failure, close or read error.
    bool ReadSome(int a_lWaitMs)
    {
        pollfd pollfdSocket{m_hSocket, POLLIN, 0};
        if ((m_pssl == nullptr || SSL_pending(m_pssl) == 0) && poll(&pollfdSocket, 1, a_lWaitMs) != 1) {
            return false;
        }
        char ach[65536];
        int lRead = m_pssl != nullptr ? SSL_read(m_pssl, ach, sizeof(ach))
                                      : static_cast<int>(recv(m_hSocket, ach, sizeof(ach), 0));
        // End of stream and read errors both mark the connection closed and append nothing.
        m_blClosed = lRead <= 0;
        m_szBuffer.append(ach, lRead > 0 ? static_cast<size_t>(lRead) : 0);
        return lRead > 0;
    }

    int m_hSocket = -1;
    SSL *m_pssl = nullptr;
    std::string m_szBuffer;
    bool m_blClosed = false;
};

// Always sends Host and a Content-Length, even 0, so the server never has to guess the body
// length. Callers put the leading "/" on the target themselves.
std::string Request(const std::string &a_szMethod, const std::string &a_szTarget, const std::string &a_szBody = "",
                    const std::string &a_szHost = "127.0.0.1")
{
    return a_szMethod + " " + a_szTarget + " HTTP/1.1\r\nHost: " + a_szHost +
           "\r\nContent-Length: " + std::to_string(a_szBody.size()) + "\r\n\r\n" + a_szBody;
}

std::string PollTarget(uint32_t a_u32SeqNum, const std::string &a_szPcid = kPcid)
{
    return "api/scanner/event?PCID=" + a_szPcid + "&EventSeqNum=" + std::to_string(a_u32SeqNum) + "&Timeout=1&LP";
}

// The request an endpoint is reached by, as the client sends it.
void RequestOf(Endpoint a_endpoint, uint32_t a_u32SeqNum, std::string *a_pszMethod, std::string *a_pszTarget,
               std::string *a_pszBody)
{
    *a_pszBody = "";
    // The sequence number is used only for Poll; Status and any other endpoint fall to the default
    // GET of the status target.
    switch (a_endpoint) {
    case Endpoint::Register:
        *a_pszMethod = "POST";
        *a_pszTarget = "api/scanner/event";
        *a_pszBody = kRegisterBody;
        return;
    case Endpoint::Delete:
        *a_pszMethod = "DELETE";
        *a_pszTarget = "api/scanner/event?PCID=" + kPcid;
        return;
    case Endpoint::Poll:
        *a_pszMethod = "GET";
        *a_pszTarget = PollTarget(a_u32SeqNum);
        return;
    case Endpoint::Settings:
        *a_pszMethod = "GET";
        *a_pszTarget = "api/config/settings";
        return;
    default:
        *a_pszMethod = "GET";
        *a_pszTarget = "api/scanner/status";
        return;
    }
}

// Reads the "Threads:" line of /proc/self/status; stoul skips the tab after the label. Returns 0
// when no such line is found.
uint32_t ThreadCount()
{
    std::ifstream stream("/proc/self/status");
    std::string szLine;
    while (std::getline(stream, szLine)) {
        if (szLine.rfind("Threads:", 0) == 0) {
            return static_cast<uint32_t>(std::stoul(szLine.substr(8)));
        }
    }
    return 0;
}

// A joined thread can stay listed for a moment after the join returns.
uint32_t SettledThreadCount(uint32_t a_u32Expected)
{
    // Rechecks every millisecond for up to about one second while the count is above the expected
    // one. It returns the last count, so a real leak still shows.
    uint32_t u32Count = ThreadCount();
    for (int i = 0; i < 1000 && u32Count > a_u32Expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        u32Count = ThreadCount();
    }
    return u32Count;
}

// One scripted endpoint and what its requests get, in order.
struct AnswerCase {
    const char *pszName;
    Endpoint endpoint;
    // Consumed in order; in "register 429 twice" the third argument 2 yields two 429 replies
    // before the 200, and the last answer then repeats.
    std::vector<OsTestHttpAnswer> vanswer;
    // One expected status per request sent, so its size is also the count checked against Count().
    std::vector<unsigned> vuStatus;
    std::string szLastBody; // the last reply's body
    bool blRegistered;      // after the requests
    uint32_t u32SeqNum;     // the last one handed out after the requests
    std::string szPush;     // an event pushed before the requests
};

// One byte over the reply cap; "poll over the cap" expects the net face to deliver it whole with
// LastSeqNum left at 1.
const std::string kBig(kOsTestHttpReplyCap + 1, 'x');

// Traced outcomes: a body with EventSeqNum "5", flat or nested under "Registered", sets LastSeqNum
// 5 or 7. HTML or empty bodies leave the scanner unregistered at 0. A 200 delete unregisters but
// keeps 1, while failed deletes keep it registered, the final 429 repeating for a fifth request. A
// pushed "3" after 1 is answered with EventSeqNum 2, and "skip" leaves 1.
std::vector<AnswerCase> AnswerCases()
{
    return {
        {"register",
         Endpoint::Register,
         {OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"5\"}")},
         {200},
         "{\"EventSeqNum\":\"5\"}",
         true,
         5,
         ""},
        {"register registered form",
         Endpoint::Register,
         {OsTestHttpAnswerReply(200, "{\"Registered\":{\"EventSeqNum\":\"7\"}}")},
         {200},
         "{\"Registered\":{\"EventSeqNum\":\"7\"}}",
         true,
         7,
         ""},
        {"register 403", Endpoint::Register, {OsTestHttpAnswerReply(403)}, {403}, "", false, 0, ""},
        {"register 429 twice",
         Endpoint::Register,
         {OsTestHttpAnswerReply(429, "", 2), OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"2\"}")},
         {429, 429, 200, 200},
         "{\"EventSeqNum\":\"2\"}",
         true,
         2,
         ""},
        {"register html page",
         Endpoint::Register,
         {OsTestHttpAnswerReply(200, "<html><body>busy</body></html>")},
         {200},
         "<html><body>busy</body></html>",
         false,
         0,
         ""},
        {"register empty body", Endpoint::Register, {OsTestHttpAnswerReply(200)}, {200}, "", false, 0, ""},
        {"delete 200", Endpoint::Delete, {OsTestHttpAnswerReply(200)}, {200}, "", false, 1, ""},
        {"delete 404 405 403 429",
         Endpoint::Delete,
         {OsTestHttpAnswerReply(404), OsTestHttpAnswerReply(405), OsTestHttpAnswerReply(403),
          OsTestHttpAnswerReply(429)},
         {404, 405, 403, 429, 429},
         "",
         true,
         1,
         ""},
        {"poll event", Endpoint::Poll, {}, {200}, "{\"EventSeqNum\":\"2\",\"Event\":\"3\"}", true, 2, "3"},
        {"poll monitoring",
         Endpoint::Poll,
         {OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"4\",\"Event\":\"monitoring\"}")},
         {200},
         "{\"EventSeqNum\":\"4\",\"Event\":\"monitoring\"}",
         true,
         4,
         ""},
        {"poll skip",
         Endpoint::Poll,
         {OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}")},
         {200},
         "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}",
         true,
         1,
         ""},
        {"poll time-out", Endpoint::Poll, {}, {408}, "", true, 1, ""},
        {"poll 403", Endpoint::Poll, {OsTestHttpAnswerReply(403)}, {403}, "", true, 1, ""},
        {"poll 429", Endpoint::Poll, {OsTestHttpAnswerReply(429)}, {429}, "", true, 1, ""},
        {"poll over the cap", Endpoint::Poll, {OsTestHttpAnswerReply(200, kBig)}, {200}, kBig, true, 1, ""},
        {"settings with serial",
         Endpoint::Settings,
         {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial))},
         {200},
         OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial),
         true,
         1,
         ""},
        {"settings without serial",
         Endpoint::Settings,
         {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::NoSerial))},
         {200},
         OsTestHttpStatusJson(OsTestHttpStatusDoc::NoSerial),
         true,
         1,
         ""},
        {"status with escapes",
         Endpoint::Status,
         {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Escapes))},
         {200},
         OsTestHttpStatusJson(OsTestHttpStatusDoc::Escapes),
         true,
         1,
         ""},
        {"status malformed",
         Endpoint::Status,
         {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Malformed))},
         {200},
         OsTestHttpStatusJson(OsTestHttpStatusDoc::Malformed),
         true,
         1,
         ""},
    };
}

// Every case starts registered with the default answer (EventSeqNum 1),
// except the registration cases themselves.
class HttpScannerTest : public ::testing::Test {
protected:
    // Shortens the poll wait so tests that poll without an event finish quickly.
    void SetUp() override { m_scanner.SetPollWait(kPollWaitMs); }
    // Shared by the tests that need a single scanner; table-driven tests build their own per case.
    OsTestHttpScanner m_scanner;
};

TEST_F(HttpScannerTest, NetScriptedAnswersInOrderTheLastRepeating)
{
    for (const AnswerCase &answercase : AnswerCases()) {
        SCOPED_TRACE(answercase.pszName);
        OsTestHttpScanner scanner;
        scanner.SetPollWait(kPollWaitMs);
        OsTestHttpScannerNet net(scanner, "127.0.0.2");
        NetClient client("127.0.0.2", net.Port());
        unsigned uStatus = 0;
        std::string szBody;
        // Registers first under the default answer, so the script applied below only affects the
        // requests under test.
        if (answercase.endpoint != Endpoint::Register) {
            client.Send(Request("POST", "/api/scanner/event", kRegisterBody));
            ASSERT_TRUE(client.Reply(&uStatus, &szBody));
        }
        // Scripting after registration keeps the register request from consuming a scripted
        // answer.
        scanner.Script(answercase.endpoint, answercase.vanswer);
        if (!answercase.szPush.empty()) {
            scanner.PushEvent(answercase.szPush);
        }
        for (unsigned uExpected : answercase.vuStatus) {
            std::string szMethod;
            std::string szTarget;
            std::string szRequestBody;
            // LastSeqNum is read before each request, so a poll always asks with the number handed
            // out last.
            RequestOf(answercase.endpoint, scanner.LastSeqNum(), &szMethod, &szTarget, &szRequestBody);
            client.Send(Request(szMethod, "/" + szTarget, szRequestBody));
            ASSERT_TRUE(client.Reply(&uStatus, &szBody));
            EXPECT_EQ(uStatus, uExpected);
        }
        // szBody holds only the last reply, matching szLastBody.
        EXPECT_EQ(szBody, answercase.szLastBody);
        EXPECT_EQ(scanner.Registered(), answercase.blRegistered);
        EXPECT_EQ(scanner.LastSeqNum(), answercase.u32SeqNum);
        // Count is per endpoint, so the preceding registration is not included for other
        // endpoints.
        EXPECT_EQ(scanner.Count(answercase.endpoint), answercase.vuStatus.size());
        // On failure, the recorded violations are printed next to the count.
        EXPECT_EQ(scanner.ViolationCount(), 0u) << ::testing::PrintToString(scanner.Violations());
    }
}

// "net >" lines hold method, target without its slash, and body; "net <" lines hold status and
// body. The unscripted delete answers 200 {} and clears the registration.
TEST_F(HttpScannerTest, NetTranscriptKeepsRequestsAndReplies)
{
    OsTestHttpScannerNet net(m_scanner);
    NetClient client("127.0.0.1", net.Port());
    unsigned uStatus = 0;
    std::string szBody;
    client.Send(Request("POST", "/api/scanner/event", kRegisterBody));
    ASSERT_TRUE(client.Reply(&uStatus, &szBody));
    client.Send(Request("DELETE", "/api/scanner/event?PCID=" + kPcid));
    ASSERT_TRUE(client.Reply(&uStatus, &szBody));
    std::vector<std::string> vszExpected = {"net > POST api/scanner/event " + kRegisterBody,
                                            "net < 200 {\"EventSeqNum\":\"1\"}",
                                            "net > DELETE api/scanner/event?PCID=" + kPcid, "net < 200 {}"};
    EXPECT_EQ(m_scanner.Transcript(), vszExpected);
    EXPECT_EQ(m_scanner.LastBody(Endpoint::Register), kRegisterBody);
    EXPECT_FALSE(m_scanner.Registered());
}

// Drop closes the connection without a reply; Stall logs "net < stall" and sends nothing.
TEST_F(HttpScannerTest, NetStallAndDrop)
{
    OsTestHttpScannerNet net(m_scanner);
    m_scanner.Script(Endpoint::Settings, {OsTestHttpAnswerOf(Kind::Drop)});
    m_scanner.Script(Endpoint::Status, {OsTestHttpAnswerOf(Kind::Stall)});
    unsigned uStatus = 0;
    std::string szBody;
    NetClient clientDrop("127.0.0.1", net.Port());
    clientDrop.Send(Request("GET", "/api/config/settings"));
    EXPECT_TRUE(clientDrop.ClosedByPeer());
    NetClient clientStall("127.0.0.1", net.Port());
    clientStall.Send(Request("GET", "/api/scanner/status"));
    // Waiting for the line first ensures the stall was reached, so the failed Reply below shows
    // silence, not a request still unhandled.
    ASSERT_TRUE(m_scanner.WaitLine("net < stall"));
    EXPECT_FALSE(clientStall.Reply(&uStatus, &szBody, static_cast<int>(kPollWaitMs)));
    EXPECT_EQ(m_scanner.Transcript().back(), "net < stall");
}

// The poll wait is raised to kWaitMs so the pending poll stays open until the push arrives.
TEST_F(HttpScannerTest, NetPushedEventAnswersThePendingPoll)
{
    m_scanner.SetPollWait(kWaitMs);
    OsTestHttpScannerNet net(m_scanner, "127.0.0.3");
    NetClient client("127.0.0.3", net.Port());
    unsigned uStatus = 0;
    std::string szBody;
    client.Send(Request("POST", "/api/scanner/event", kRegisterBody));
    ASSERT_TRUE(client.Reply(&uStatus, &szBody));
    client.Send(Request("GET", "/" + PollTarget(1)));
    // Ensures the poll is already waiting before the push, so the push answers it rather than
    // queueing.
    ASSERT_TRUE(m_scanner.WaitCount(Endpoint::Poll, 1));
    // Pushes from another thread while the main thread blocks in Reply.
    std::thread threadPress([this] { m_scanner.PushEvent("3"); });
    ASSERT_TRUE(client.Reply(&uStatus, &szBody));
    threadPress.join();
    EXPECT_EQ(uStatus, 200u);
    EXPECT_EQ(szBody, "{\"EventSeqNum\":\"2\",\"Event\":\"3\"}");
    // Pushed with no poll pending: the event waits and answers the next poll at once, 2 becoming
    // 3.
    m_scanner.PushEvent("4");
    client.Send(Request("GET", "/" + PollTarget(2)));
    ASSERT_TRUE(client.Reply(&uStatus, &szBody));
    EXPECT_EQ(szBody, "{\"EventSeqNum\":\"3\",\"Event\":\"4\"}");
    EXPECT_EQ(m_scanner.ViolationCount(), 0u) << ::testing::PrintToString(m_scanner.Violations());
}

TEST_F(HttpScannerTest, NetTlsWithCertificateMadeNow)
{
    // The server certificate is made at run time; the client context sets no verification, so no
    // trust chain is needed.
    OsTestCert cert;
    OsTestMakeServerCert(nullptr, &cert);
    OsTestHttpScannerNet net(m_scanner, "127.0.0.1", &cert);
    SSL_CTX *pctx = SSL_CTX_new(TLS_client_method());
    {
        NetClient client("127.0.0.1", net.Port(), pctx);
        client.Send(Request("POST", "/api/scanner/event", kRegisterBody));
        unsigned uStatus = 0;
        std::string szBody;
        ASSERT_TRUE(client.Reply(&uStatus, &szBody));
        EXPECT_EQ(uStatus, 200u);
        EXPECT_TRUE(m_scanner.Registered());
    }
    SSL_CTX_free(pctx);
    // A client speaking plain HTTP to the TLS face gets no answer.
    NetClient clientPlain("127.0.0.1", net.Port());
    clientPlain.Send(Request("GET", "/api/config/settings"));
    // Half-closing lets the server's handshake read meet end of input instead of waiting for more
    // bytes.
    clientPlain.EndSending();
    EXPECT_TRUE(clientPlain.ClosedByPeer());
    EXPECT_TRUE(m_scanner.WaitLine("net tls handshake failed"));
    // The failed handshake must keep the request from reaching the settings endpoint.
    EXPECT_EQ(m_scanner.Count(Endpoint::Settings), 0u);
}

// The expected baseline of 1 is the main thread alone. Two stalled connections and a USB face run
// inside the scope, and their destructors must end all their threads despite the stall.
TEST_F(HttpScannerTest, NoThreadLeftAfterDestruction)
{
    // Counted once what earlier cases started has ended.
    uint32_t u32Before = SettledThreadCount(1);
    {
        OsTestHttpScannerNet net(m_scanner);
        OsTestHttpScannerUsb usb(m_scanner);
        m_scanner.Script(Endpoint::Status, {OsTestHttpAnswerOf(Kind::Stall)});
        NetClient client1("127.0.0.1", net.Port());
        NetClient client2("127.0.0.1", net.Port());
        client1.Send(Request("GET", "/api/scanner/status"));
        client2.Send(Request("GET", "/api/scanner/status"));
        // Both requests must have reached the scanner before the scope closes, so the destructors
        // really face stalled connections.
        ASSERT_TRUE(m_scanner.WaitCount(Endpoint::Status, 2));
        EXPECT_EQ(net.Connections(), 2u);
    }
    EXPECT_EQ(SettledThreadCount(u32Before), u32Before);
}

// One request each, on a peer that is registered first where the case says.
struct ViolationCase {
    // Each field pairs a request with the single violation line it must produce; blRegister
    // registers first for checks that need a registration.
    const char *pszName;
    bool blRegister;
    std::string szRequest;
    const char *pszLine;
};

// Each case uses a fresh scanner, so the violation list holds only that case's line. Expected
// texts show the values involved, e.g. poll 4 against last handed out 1, or an empty PCID as <>.
TEST_F(HttpScannerTest, NetViolationsOneLineEach)
{
    const std::string szReg = "/api/scanner/event";
    std::vector<ViolationCase> vcase = {
        {"request line", false, "GARBAGE\r\n\r\n", "VIOLATION net malformed request: request line <GARBAGE>"},
        {"no host", false, "GET /api/config/settings HTTP/1.1\r\n\r\n", "VIOLATION net malformed request: no Host"},
        {"unknown endpoint", false, Request("GET", "/api/scanner/other"),
         "VIOLATION net unknown endpoint GET api/scanner/other?"},
        {"poll first", false, Request("GET", "/" + PollTarget(0)), "VIOLATION net poll before any registration"},
        {"sequence number", true, Request("GET", "/" + PollTarget(4)),
         "VIOLATION net poll EventSeqNum <4>, last handed out 1"},
        {"poll pcid", true, Request("GET", "/" + PollTarget(1, "{other}")),
         "VIOLATION net poll without the registered PCID <{other}>"},
        {"delete pcid", true, Request("DELETE", "/api/scanner/event"),
         "VIOLATION net delete without the registered PCID <>"},
        {"not json", false, Request("POST", szReg, "{'EventType':'SetOcpButtons'}"),
         "VIOLATION net register body is no JSON object"},
        {"no event type", false, Request("POST", szReg, "{\"PCID\":\"p\",\"EventSeqNum\":\"0\"}"),
         "VIOLATION net register body without \"EventType\":\"SetOcpButtons\""},
        {"no pcid", false, Request("POST", szReg, "{\"EventType\":\"SetOcpButtons\",\"EventSeqNum\":\"0\"}"),
         "VIOLATION net register body without \"PCID\""},
        {"no sequence number", false, Request("POST", szReg, "{\"EventType\":\"SetOcpButtons\",\"PCID\":\"p\"}"),
         "VIOLATION net register body without \"EventSeqNum\""},
    };
    for (const ViolationCase &violationcase : vcase) {
        SCOPED_TRACE(violationcase.pszName);
        OsTestHttpScanner scanner;
        scanner.SetPollWait(kPollWaitMs);
        OsTestHttpScannerNet net(scanner);
        NetClient client("127.0.0.1", net.Port());
        unsigned uStatus = 0;
        std::string szBody;
        if (violationcase.blRegister) {
            client.Send(Request("POST", szReg, kRegisterBody));
            ASSERT_TRUE(client.Reply(&uStatus, &szBody));
        }
        client.Send(violationcase.szRequest);
        // The result is ignored: a malformed request may get no reply or a closed connection.
        client.Reply(&uStatus, &szBody);
        EXPECT_EQ(scanner.Violations(), std::vector<std::string>{violationcase.pszLine});
    }
}

// A client of the usbscan API with the OUT and IN pipe files open.
class UsbClient {
public:
    // The suffix "\\0" opens the OUT pipe and "\\1" the IN pipe; the last test shows a read on
    // "\\0" being refused.
    explicit UsbClient(const std::string &a_szDevice)
    {
        EXPECT_EQ(OsPlatUsbScanOpen((a_szDevice + "\\0").c_str(), &m_pfileOut), OS_STS_SUCCESS);
        EXPECT_EQ(OsPlatUsbScanOpen((a_szDevice + "\\1").c_str(), &m_pfileIn), OS_STS_SUCCESS);
        OsPlatUsbScanRequestCreate(nullptr, &m_prequestWrite);
        OsPlatUsbScanRequestCreate(nullptr, &m_prequestRead);
    }
    ~UsbClient()
    {
        OsPlatUsbScanClose(m_pfileOut);
        OsPlatUsbScanClose(m_pfileIn);
        OsPlatUsbScanRequestClose(m_prequestWrite);
        OsPlatUsbScanRequestClose(m_prequestRead);
    }
    UsbClient(const UsbClient &) = delete;
    UsbClient &operator=(const UsbClient &) = delete;

    // Returns 0 on success; a pending write is awaited for up to kWaitMs and yields its final
    // error.
    uint32_t Write(const std::string &a_szBytes)
    {
        uint32_t u32Count = 0;
        uint32_t u32Error = OsPlatUsbScanWrite(m_pfileOut, m_prequestWrite, a_szBytes.data(),
                                               static_cast<uint32_t>(a_szBytes.size()), &u32Count);
        return u32Error == OS_PLATUSBSCAN_ERROR_PENDING ? Wait(m_pfileOut, m_prequestWrite, kWaitMs, &u32Count)
                                                        : u32Error;
    }
    // One read of up to a_u32Size bytes; cancelled after the wait.
    uint32_t Read(uint32_t a_u32Size, std::string *a_psz, int a_lWaitMs = kWaitMs)
    {
        m_szRead.assign(a_u32Size, '\0');
        uint32_t u32Count = 0;
        uint32_t u32Error = OsPlatUsbScanRead(m_pfileIn, m_prequestRead, m_szRead.data(), a_u32Size, &u32Count);
        if (u32Error == OS_PLATUSBSCAN_ERROR_PENDING) {
            u32Error = Wait(m_pfileIn, m_prequestRead, a_lWaitMs, &u32Count);
        }
        *a_psz = m_szRead.substr(0, u32Error == 0 ? u32Count : 0);
        return u32Error;
    }
    // A whole frame: its kind and text.
    bool Frame(uint8_t *a_pu8Kind, std::string *a_pszText)
    {
        std::string szFrame;
        std::string szPiece;
        // Ends after 1000 reads or once a head shows a total of 8 or less.
        for (int i = 0; i < 1000 && (szFrame.size() < 8 || szFrame.size() < Total(szFrame)); ++i) {
            uint32_t u32Want = szFrame.size() < 8 ? 8 - static_cast<uint32_t>(szFrame.size())
                                                  : Total(szFrame) - static_cast<uint32_t>(szFrame.size());
            if (Read(u32Want, &szPiece) != 0) {
                return false;
            }
            szFrame += szPiece;
        }
        *a_pu8Kind = static_cast<uint8_t>(szFrame[4]);
        *a_pszText = szFrame.substr(8);
        return true;
    }

private:
    // Reads the total in native byte order, as the frames are built on the same host.
    static uint32_t Total(const std::string &a_szFrame)
    {
        uint32_t u32 = 0;
        memcpy(&u32, a_szFrame.data(), sizeof(u32));
        return u32;
    }
    // Checks the result every 5 ms, a_lWaitMs / 5 times (40 tries for 200 ms), then cancels and
    // returns the result left after the cancel, as the stall case expects aborted.
    static uint32_t Wait(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, int a_lWaitMs,
                         uint32_t *a_pu32Count)
    {
        for (int i = 0; i < a_lWaitMs / 5; ++i) {
            uint32_t u32Error = OsPlatUsbScanResult(a_prequest, a_pu32Count);
            if (u32Error != OS_PLATUSBSCAN_ERROR_INCOMPLETE) {
                return u32Error;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        OsPlatUsbScanCancel(a_pfile, a_prequest);
        return OsPlatUsbScanResult(a_prequest, a_pu32Count);
    }

    OsPlatUsbScanFile *m_pfileOut = nullptr;
    OsPlatUsbScanFile *m_pfileIn = nullptr;
    OsPlatUsbScanRequest *m_prequestWrite = nullptr;
    OsPlatUsbScanRequest *m_prequestRead = nullptr;
    std::string m_szRead;
};

std::string UsbRequest(const std::string &a_szMethod, const std::string &a_szTarget, const std::string &a_szBody = "",
                       const std::string &a_szHost = "USB")
{
    std::string szText = a_szMethod + " http://usb/" + a_szTarget + " HTTP/1.1\r\nHost: " + a_szHost + "\r\n";
    szText += a_szBody.empty() ? "\r\n"
                               : "Content-Length: " + std::to_string(a_szBody.size()) +
                                     "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + a_szBody;
    uint8_t u8Kind = a_szMethod[0] == 'D' ? '8' : a_szTarget.find("&LP") != std::string::npos ? 'E' : '9';
    return OsTestHttpFrame(u8Kind, szText);
}

// USB reply text begins with a line such as "Status: 200".
std::string StatusLine(const std::string &a_szText)
{
    return a_szText.substr(0, a_szText.find("\r\n"));
}

// Yields an empty body when the text has no blank line.
std::string BodyOf(const std::string &a_szText)
{
    size_t sizetEnd = a_szText.find("\r\n\r\n");
    return sizetEnd == std::string::npos ? "" : a_szText.substr(sizetEnd + 4);
}

// Two endpoint address pairs check that the pipe configuration reports what the USB face was built
// with.
TEST_F(HttpScannerTest, UsbPipeConfigurationAndControls)
{
    struct PipeCase {
        uint8_t u8Out;
        uint8_t u8In;
    };
    for (const PipeCase &pipecase : {PipeCase{0x03, 0x83}, PipeCase{0x05, 0x86}}) {
        SCOPED_TRACE(pipecase.u8Out);
        OsTestHttpScanner scanner;
        OsTestHttpScannerUsb usb(scanner, 7, pipecase.u8Out, pipecase.u8In);
        ASSERT_EQ(usb.DeviceName(), "\\\\.\\Usbscan7");
        OsPlatUsbScanFile *pfile = nullptr;
        // The upper-case name opens the same device as "Usbscan7", so the name match ignores case.
        ASSERT_EQ(OsPlatUsbScanOpen("\\\\.\\USBSCAN7", &pfile), OS_STS_SUCCESS);
        OsPlatUsbScanPipeConfiguration configuration{};
        uint32_t u32Returned = 0;
        ASSERT_EQ(OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETPIPECONFIGURATION, &configuration,
                                         sizeof(configuration), &u32Returned),
                  OS_STS_SUCCESS);
        EXPECT_EQ(u32Returned, 68u);
        EXPECT_EQ(configuration.u32NumberOfPipes, 2u);
        EXPECT_EQ(configuration.aPipeInfo[0].u8EndpointAddress, pipecase.u8Out);
        EXPECT_EQ(configuration.aPipeInfo[1].u8EndpointAddress, pipecase.u8In);
        EXPECT_EQ(configuration.aPipeInfo[1].u32PipeType, OS_PLATUSBSCAN_PIPE_BULK);
        // The timeouts sent here must come back from usb.Timeouts and appear in the log line
        // checked below.
        USBSCAN_TIMEOUT timeouts{30, 10, 0};
        EXPECT_EQ(OsPlatUsbScanIoControlIn(pfile, OS_PLATUSBSCAN_SETTIMEOUT, &timeouts, sizeof(timeouts), nullptr, 0,
                                           &u32Returned),
                  OS_STS_SUCCESS);
        PIPE_TYPE pipetype = READ_DATA_PIPE;
        EXPECT_EQ(OsPlatUsbScanIoControlIn(pfile, OS_PLATUSBSCAN_RESETPIPE, &pipetype, sizeof(pipetype), nullptr, 0,
                                           &u32Returned),
                  OS_STS_SUCCESS);
        OsPlatUsbScanClose(pfile);
        USBSCAN_TIMEOUT timeoutsSet{};
        ASSERT_TRUE(usb.Timeouts(&timeoutsSet));
        EXPECT_EQ(timeoutsSet.u32TimeoutRead, 30u);
        EXPECT_TRUE(scanner.WaitLine("usb control set-timeout read=30 write=10 event=0", 0));
        EXPECT_TRUE(scanner.WaitLine("usb control reset-pipe \\\\.\\USBSCAN7 1", 0));
        // An unknown device index and a pipe suffix above 1 both fail to open.
        EXPECT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan8", &pfile), OS_STS_FILENOTFOUND);
        EXPECT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan7\\2", &pfile), OS_STS_FILENOTFOUND);
        // The file closed above must leave no open files on the face.
        EXPECT_EQ(usb.OpenFiles(), 0u);
    }
}

// A reply frame's kind follows its request ('9' register, '8' delete, 'E' poll) unless the
// scripted answer sets one, and its text starts with the status line.
TEST_F(HttpScannerTest, UsbScriptedAnswersAsFrames)
{
    struct FrameCase {
        const char *pszName;
        Endpoint endpoint;
        std::vector<OsTestHttpAnswer> vanswer;
        uint8_t u8Kind;
        std::string szStatusLine;
        std::string szBody;
        std::string szPush;
    };
    // Setting 'E' on a status answer shows that the script's kind overrides the request's.
    OsTestHttpAnswer answerKind = OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"9\",\"Event\":\"2\"}");
    answerKind.u8Kind = 'E';
    std::vector<FrameCase> vcase = {
        {"register", Endpoint::Register, {}, '9', "Status: 200", "{\"EventSeqNum\":\"1\"}", ""},
        {"register 429", Endpoint::Register, {OsTestHttpAnswerReply(429)}, '9', "Status: 429", "", ""},
        {"delete 405", Endpoint::Delete, {OsTestHttpAnswerReply(405)}, '8', "Status: 405", "", ""},
        {"poll event", Endpoint::Poll, {}, 'E', "Status: 200", "{\"EventSeqNum\":\"2\",\"Event\":\"3\"}", "3"},
        {"poll time-out", Endpoint::Poll, {}, 'E', "Status: 408", "", ""},
        {"settings escapes",
         Endpoint::Settings,
         {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Escapes))},
         '9',
         "Status: 200",
         OsTestHttpStatusJson(OsTestHttpStatusDoc::Escapes),
         ""},
        {"reply kind of the script", Endpoint::Status, {answerKind}, 'E', "Status: 200", answerKind.szBody, ""},
    };
    for (const FrameCase &framecase : vcase) {
        SCOPED_TRACE(framecase.pszName);
        OsTestHttpScanner scanner;
        scanner.SetPollWait(kPollWaitMs);
        OsTestHttpScannerUsb usb(scanner);
        UsbClient client(usb.DeviceName());
        uint8_t u8Kind = 0;
        std::string szText;
        // Registers first, so the scripted answer applies only to the request under test.
        if (framecase.endpoint != Endpoint::Register) {
            ASSERT_EQ(client.Write(UsbRequest("POST", "api/scanner/event", kRegisterBody)), 0u);
            ASSERT_TRUE(client.Frame(&u8Kind, &szText));
        }
        scanner.Script(framecase.endpoint, framecase.vanswer);
        if (!framecase.szPush.empty()) {
            scanner.PushEvent(framecase.szPush);
        }
        std::string szMethod;
        std::string szTarget;
        std::string szBody;
        RequestOf(framecase.endpoint, scanner.LastSeqNum(), &szMethod, &szTarget, &szBody);
        ASSERT_EQ(client.Write(UsbRequest(szMethod, szTarget, szBody)), 0u);
        ASSERT_TRUE(client.Frame(&u8Kind, &szText));
        EXPECT_EQ(u8Kind, framecase.u8Kind);
        EXPECT_EQ(StatusLine(szText), framecase.szStatusLine);
        EXPECT_EQ(BodyOf(szText), framecase.szBody);
        EXPECT_EQ(scanner.ViolationCount(), 0u) << ::testing::PrintToString(scanner.Violations());
    }
}

TEST_F(HttpScannerTest, UsbMisbehaviour)
{
    OsTestHttpScannerUsb usb(m_scanner);
    UsbClient client(usb.DeviceName());
    std::string szPiece;
    // A frame split over several reads.
    usb.SetReadLimit(3);
    ASSERT_EQ(client.Write(UsbRequest("GET", "api/config/settings")), 0u);
    ASSERT_EQ(client.Read(64, &szPiece), 0u);
    EXPECT_EQ(szPiece.size(), 3u);
    usb.SetReadLimit(0);
    ASSERT_EQ(client.Read(4096, &szPiece), 0u);
    EXPECT_EQ(StatusLine(szPiece.substr(5)), "Status: 200");
    // An unasked event frame.
    usb.Send(OsTestHttpFrame('E', "Status: 200\r\n\r\n{\"EventSeqNum\":\"4\",\"Event\":\"1\"}"));
    uint8_t u8Kind = 0;
    ASSERT_TRUE(client.Frame(&u8Kind, &szPiece));
    EXPECT_EQ(u8Kind, 'E');
    EXPECT_EQ(BodyOf(szPiece), "{\"EventSeqNum\":\"4\",\"Event\":\"1\"}");

    struct TotalCase {
        const char *pszName;
        OsTestHttpAnswer answer;
        uint32_t u32Total;
    };
    // The head's total field can be set apart from the real length: below 8, above the frame cap,
    // or 65536.
    OsTestHttpAnswer answerShort = OsTestHttpAnswerOf(Kind::Total);
    answerShort.u32Total = 4;
    OsTestHttpAnswer answerOver = OsTestHttpAnswerOf(Kind::Total);
    answerOver.u32Total = kOsTestHttpFrameCap + 1;
    OsTestHttpAnswer answerBuffer = OsTestHttpAnswerReply(200, "{}");
    answerBuffer.u32Total = 65536;
    for (const TotalCase &totalcase :
         {TotalCase{"below 8", answerShort, 4}, TotalCase{"above the cap", answerOver, kOsTestHttpFrameCap + 1},
          TotalCase{"the reader's buffer", answerBuffer, 65536}}) {
        SCOPED_TRACE(totalcase.pszName);
        m_scanner.Script(Endpoint::Status, {totalcase.answer});
        ASSERT_EQ(client.Write(UsbRequest("GET", "api/scanner/status")), 0u);
        ASSERT_EQ(client.Read(8, &szPiece), 0u);
        uint32_t u32Total = 0;
        memcpy(&u32Total, szPiece.data(), sizeof(u32Total));
        EXPECT_EQ(u32Total, totalcase.u32Total);
        std::string szRest;
        size_t sizetRest = 0;
        // Drains whatever follows with short 50 ms reads, so each case leaves the pipe empty for
        // the next.
        for (int i = 0; i < 100 && client.Read(65536, &szRest, 50) == 0; ++i) {
            sizetRest += szRest.size();
        }
        // Only this case has a fixed tail: exactly the total minus the 8 head bytes follow.
        if (totalcase.u32Total == 65536) {
            EXPECT_EQ(sizetRest, 65536u - 8);
        }
    }

    // A stall leaves the read pending until it is cancelled.
    m_scanner.Script(Endpoint::Status, {OsTestHttpAnswerOf(Kind::Stall)});
    ASSERT_EQ(client.Write(UsbRequest("GET", "api/scanner/status")), 0u);
    // The 200 ms wait runs out, Wait cancels, and the cancelled read reports aborted.
    EXPECT_EQ(client.Read(8, &szPiece, static_cast<int>(kPollWaitMs)), OS_PLATUSBSCAN_ERROR_ABORTED);

    // The device goes: the pending read ends with 31, and it no longer opens.
    m_scanner.Script(Endpoint::Status, {OsTestHttpAnswerOf(Kind::Drop)});
    ASSERT_EQ(client.Write(UsbRequest("GET", "api/scanner/status")), 0u);
    EXPECT_EQ(client.Read(8, &szPiece), OS_PLATUSBSCAN_ERROR_GENFAILURE);
    OsPlatUsbScanFile *pfile = nullptr;
    // After the drop the device name no longer opens.
    EXPECT_EQ(OsPlatUsbScanOpen(usb.DeviceName().c_str(), &pfile), OS_STS_FILENOTFOUND);
    EXPECT_EQ(m_scanner.ViolationCount(), 0u) << ::testing::PrintToString(m_scanner.Violations());
}

// Each case's frames must yield exactly one violation line with the given text.
TEST_F(HttpScannerTest, UsbViolationsOneLineEach)
{
    struct UsbViolationCase {
        const char *pszName;
        std::vector<std::string> vszFrames;
        const char *pszLine;
    };
    std::string szSettingsText = "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n";
    std::vector<UsbViolationCase> vcase = {
        {"kind", {OsTestHttpFrame('E', szSettingsText)}, "VIOLATION usb frame kind 'E' for GET api/config/settings"},
        {"host", {UsbRequest("GET", "api/config/settings", "", "usb")}, "VIOLATION usb Host <usb> is not USB"},
        {"total", {OsTestHttpFrame('9', szSettingsText, 4)}, "VIOLATION usb malformed frame: total 4"},
        {"no empty line",
         {OsTestHttpFrame('9', "GET http://usb/api/config/settings HTTP/1.1\r\n")},
         "VIOLATION usb malformed request: no empty line"},
        {"second request",
         {UsbRequest("GET", "api/scanner/status"), UsbRequest("GET", "api/config/settings")},
         "VIOLATION usb request written while another is unanswered"},
        {"target",
         {OsTestHttpFrame('9', "GET /api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n")},
         "VIOLATION usb malformed request: request line <GET /api/config/settings HTTP/1.1>"},
    };
    for (const UsbViolationCase &violationcase : vcase) {
        SCOPED_TRACE(violationcase.pszName);
        OsTestHttpScanner scanner;
        OsTestHttpAnswer answerLate = OsTestHttpAnswerReply(200, "{}");
        // The late status answer keeps the first request unanswered while the "second request"
        // case writes its second frame.
        answerLate.u32DelayMs = kPollWaitMs;
        scanner.Script(Endpoint::Status, {answerLate});
        OsTestHttpScannerUsb usb(scanner);
        UsbClient client(usb.DeviceName());
        for (const std::string &szFrame : violationcase.vszFrames) {
            ASSERT_EQ(client.Write(szFrame), 0u);
        }
        // Waits for the violation first, as the USB face handles frames apart from the writes.
        ASSERT_TRUE(scanner.WaitLine("VIOLATION"));
        EXPECT_EQ(scanner.Violations(), std::vector<std::string>{violationcase.pszLine});
    }
    // A read on the OUT pipe is refused.
    OsTestHttpScannerUsb usb(m_scanner);
    OsPlatUsbScanFile *pfileOut = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen((usb.DeviceName() + "\\0").c_str(), &pfileOut), OS_STS_SUCCESS);
    OsPlatUsbScanRequest *prequest = nullptr;
    OsPlatUsbScanRequestCreate(nullptr, &prequest);
    char ach[8];
    // Reading on the OUT pipe fails with invalid parameter and logs one violation naming the pipe,
    // here under the default device name.
    EXPECT_EQ(OsPlatUsbScanRead(pfileOut, prequest, ach, sizeof(ach), nullptr), OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER);
    EXPECT_EQ(m_scanner.Violations(), std::vector<std::string>{"VIOLATION usb read on \\\\.\\Usbscan1\\0"});
    OsPlatUsbScanRequestClose(prequest);
    OsPlatUsbScanClose(pfileOut);
}

} // namespace
