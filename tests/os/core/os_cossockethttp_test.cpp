/*
 * Drives COsSocket::HttpRequest against a local test HTTP server that records each raw request and
 * plays back its queued replies in order. The cases check request headers, reply framing, the
 * reply size cap, timeouts, step-specific log lines and TLS behavior under each security level.
 * SetUp trusts a test CA that signs the servers' certificates, and Level rewrites the security
 * level and resets the switches so the next request reads it. Request wraps the call so each test
 * gets the reply as a string with its buffer already freed. The URL splitter, the header-line
 * table and DNS resolution are tested directly, without the fixture.
 */
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossocketcert.h"
#include "os_cossocketimpl.h"
#include "os_testenv.h"
#include "os_testhttp.h"
#include "os_testtls.h"
#include "usb/discovery/os_cosdnsresolver.h"

namespace {

// Largest reply body the tests expect HttpRequest to hand back whole; one byte more must fail.
constexpr size_t kHttpTestReplyCap = 2097151;

class HttpTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Switches are reset here and again in TearDown, so a level written by one test is never
        // read by the next.
        OsCfgSwitchesReset();
        // Servers whose certificates m_certCa signs validate only because this CA is trusted for
        // the test's duration.
        OsTestTrustOwnCa(Dir(), "Http Test Root", &m_certCa);
    }
    void TearDown() override
    {
        // A reply block left on the object goes back while the memory manager runs.
        m_ossocket.Disconnect(false);
        OsSocketTerminateStatic();
        OsCfgSwitchesReset();
        OsTestTrustOwnCaEnd();
        OsTestServicesEnv::TearDown();
    }

    // Writes the TLS security level into const.ini under the test's sysroot; the reset that
    // follows makes the next request read the new value rather than a cached one.
    void Level(int a_lLevel)
    {
        std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
        OsTestWriteFile(PathOf("sysroot/usr/lib/zorva/common/const.ini"),
                        "\ntlssecuritylevel=" + std::to_string(a_lLevel) + "\n");
        OsCfgSwitchesReset();
    }

    // One request; the reply text (empty without one).
    EOSSTS Request(const std::string &a_szUrl, const char *a_szVerb, const std::string &a_szBody,
                   std::string *a_pszReply, int32_t *a_plStatus, int32_t a_lTimeout = 5000)
    {
        char *pszReply = nullptr;
        uint32_t u32Length = 0;
        EOSSTS eossts = m_ossocket.HttpRequest(a_szUrl.c_str(), a_szVerb, a_szBody.data(),
                                               static_cast<uint32_t>(a_szBody.size()), &pszReply, &u32Length,
                                               a_lTimeout, 0, 0, a_plStatus);
        // Cleared first, so a failed request leaves the string empty even when it held an earlier
        // reply.
        a_pszReply->clear();
        if (pszReply != nullptr) {
            // The reply block carries a terminating zero one byte past its length, which this
            // check requires.
            EXPECT_EQ(pszReply[u32Length], '\0');
            a_pszReply->assign(pszReply, u32Length);
            // The block belongs to the socket's memory manager and goes back through OsMemFree.
            OsMemFree(pszReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        return eossts;
    }

    OsTestCert m_certCa;
    COsSocket m_ossocket;
};

TEST_F(HttpTest, EachVerbCarriesItsHeadersAndNoneOfTheClientsOwn)
{
    struct Case {
        const char *pszVerb;
        const char *pszBody;
        const char *pszWanted;
        std::vector<const char *> apszAbsent;
    };
    // Each case gives a verb, its body, one header that must be sent (or none) and fragments that
    // must not appear; no verb may send an Expect header.
    const Case acase[] = {
        {"GET", "", nullptr, {"Accept:", "Content-Type:", "Expect:"}},
        {"POST", "{\"a\":1}", "Content-Type: application/json\r\n", {"Accept:", "Expect:", "urlencoded"}},
        {"DELETE", "", "Accept: text/html, */*; q=0.01\r\n", {"Content-Type:", "Expect:"}},
        {"PUT", "{}", nullptr, {"Accept:", "Content-Type:", "Expect:"}},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszVerb);
        OsTestHttpServer server({OsTestHttpReply("200 OK", "done")});
        std::string szReply;
        int32_t lStatus = 0;
        ASSERT_EQ(Request(server.Url("/api/scanner/status?x=1"), c.pszVerb, c.pszBody, &szReply, &lStatus),
                  OS_STS_SUCCESS);
        EXPECT_EQ(szReply, "done");
        EXPECT_EQ(lStatus, 200);
        std::vector<std::string> aszRequest = server.Requests();
        ASSERT_EQ(aszRequest.size(), 1u);
        const std::string &szWire = aszRequest[0];
        // rfind at position 0 checks that the request line comes first, with the path and query
        // passed through unchanged.
        EXPECT_EQ(szWire.rfind(std::string(c.pszVerb) + " /api/scanner/status?x=1 HTTP/1.1\r\n", 0), 0u) << szWire;
        EXPECT_NE(szWire.find("User-Agent: ZVS HttpRequest/1.0\r\n"), std::string::npos);
        if (c.pszWanted != nullptr) {
            EXPECT_NE(szWire.find(c.pszWanted), std::string::npos) << szWire;
        }
        for (const char *pszAbsent : c.apszAbsent) {
            EXPECT_EQ(szWire.find(pszAbsent), std::string::npos) << pszAbsent << " in " << szWire;
        }
        // The body must be the last bytes on the wire; for an empty body, substr at the string's
        // size yields an empty string.
        EXPECT_EQ(szWire.substr(szWire.size() - strlen(c.pszBody)), c.pszBody);
    }
}

TEST_F(HttpTest, RepliesAreReadWhateverTheirFraming)
{
    struct Case {
        const char *pszName;
        std::string szWire;
        int32_t lStatus;
        std::string szBody;
    };
    // A chunked body joined from two chunks, an HTTP/1.0 body read until the server closes, a 404,
    // an interim 100 reply that is skipped, and an empty 204 body.
    const Case acase[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
         200, "hello, world"},
        {"http/1.0 until close", "HTTP/1.0 201 Created\r\n\r\nold style", 201, "old style"},
        {"not found", OsTestHttpReply("404 Not Found", "nope"), 404, "nope"},
        {"after a 100 reply", "HTTP/1.1 100 Continue\r\n\r\n" + OsTestHttpReply("200 OK", "{}"), 200, "{}"},
        {"empty body", OsTestHttpReply("204 No Content", ""), 204, ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        OsTestHttpServer server({c.szWire});
        std::string szReply;
        int32_t lStatus = 0;
        // A non-2xx status still returns OS_STS_SUCCESS; the status itself comes back through
        // lStatus.
        ASSERT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
        EXPECT_EQ(lStatus, c.lStatus);
        EXPECT_EQ(szReply, c.szBody);
    }
}

TEST_F(HttpTest, RedirectIsHandedBackNotFollowed)
{
    // A second reply is queued so that a followed redirect would be seen; a single recorded
    // request shows it was not followed.
    OsTestHttpServer server({OsTestHttpReply("302 Found", "moved", "Location: /elsewhere\r\n"),
                             OsTestHttpReply("200 OK", "followed")});
    std::string szReply;
    int32_t lStatus = 0;
    ASSERT_EQ(Request(server.Url("/here"), "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
    EXPECT_EQ(lStatus, 302);
    EXPECT_EQ(szReply, "moved");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpTest, ReplyUpToTheCapArrivesWholeAndBeyondItFails)
{
    std::string szBig(kHttpTestReplyCap, 'x');
    for (size_t sizetAt = 0; sizetAt < szBig.size(); sizetAt += 997) {
        // Every 997th byte is set to a letter, so a dropped, repeated or shifted slice would not
        // compare equal to szBig.
        szBig[sizetAt] = static_cast<char>('a' + sizetAt % 26);
    }
    // Three replies in order: exactly the cap, the cap plus one byte, and a small one that shows
    // the failure left nothing behind.
    OsTestHttpServer server({OsTestHttpReply("200 OK", szBig), OsTestHttpReply("200 OK", szBig + "y"),
                             OsTestHttpReply("200 OK", "small")});
    std::string szReply;
    int32_t lStatus = 0;
    ASSERT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
    // EXPECT_TRUE with == keeps a failure from printing two multi-megabyte strings.
    EXPECT_TRUE(szReply == szBig);
    EXPECT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), OS_STS_FAIL);
    EXPECT_TRUE(szReply.empty());
    // A nonempty LogLine result means the text was logged.
    EXPECT_NE(LogLine("WinHttpReadData failed"), "");
    // Nothing of the failed reply stays in front of the next.
    ASSERT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
    EXPECT_EQ(szReply, "small");
}

TEST_F(HttpTest, WithoutOutputsTheBodyIsDrained)
{
    // The 3000000-byte body exceeds kHttpTestReplyCap, yet with null reply outputs the request
    // still succeeds, so the cap applies only to a reply that is kept.
    OsTestHttpServer server({OsTestHttpReply("200 OK", std::string(3000000, 'z'))});
    int32_t lStatus = 0;
    EXPECT_EQ(m_ossocket.HttpRequest(server.Url().c_str(), "GET", nullptr, 0, nullptr, nullptr, 5000, 0, 0, &lStatus),
              OS_STS_SUCCESS);
    EXPECT_EQ(lStatus, 200);
}

TEST_F(HttpTest, StallingServerTimesOutAsFailure)
{
    // With no replies queued, the server accepts the connection and never answers.
    OsTestHttpServer server({});
    std::string szReply;
    int32_t lStatus = -1;
    // lStatus starts at -1 so that the check after the timeout shows the failed request sets it to
    // 0.
    EXPECT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus, 1000), OS_STS_FAIL);
    EXPECT_TRUE(server.Accepted());
    EXPECT_EQ(lStatus, 0);
    EXPECT_NE(LogLine("WinHttpSendRequest timeout, treating it as fail"), "");
}

TEST_F(HttpTest, RefusedConnectionFails)
{
    int32_t lPort = 0;
    {
        // Leaving this scope destroys the server and closes its port, so the later connect is
        // refused.
        OsTestHttpServer server({});
        lPort = server.Port();
    }
    std::string szReply;
    int32_t lStatus = -1;
    EXPECT_EQ(Request("http://127.0.0.1:" + std::to_string(lPort) + "/", "GET", "", &szReply, &lStatus),
              OS_STS_FAIL);
    EXPECT_EQ(lStatus, 0);
}

TEST_F(HttpTest, EachFailureIsLoggedAsItsOwnStepAndNothingMore)
{
    OsTestCert certSelf;
    // A nullptr issuer gives a self-signed certificate, which level 2 refuses.
    OsTestMakeServerCert(nullptr, &certSelf);
    OsTestHttpServer serverTls({OsTestHttpReply("200 OK", "x")}, &certSelf);
    // The header declares 10 body bytes, but the server sends 3 and closes, so the reply ends
    // early.
    OsTestHttpServer serverCut({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"});
    OsTestHttpServer serverBig({OsTestHttpReply("200 OK", std::string(kHttpTestReplyCap + 1, 'b'))});
    struct Case {
        std::string szUrl;
        EOSSTS eossts;
        std::string szLine;
    };
    // Each case pairs a URL with the status and the exact log line of the step that fails; the URL
    // appears in that line, so one line identifies the request.
    const Case acase[] = {
        {serverTls.Url(), OS_STS_ACCESSDENIED, "event>>> WinHttpSendRequest canceled...400 <" + serverTls.Url() + ">"},
        {"http://nothing.invalid/", OS_STS_FAIL,
         "event>>> WinHttpConnect failed...<http://nothing.invalid/> <nothing.invalid>"},
        {serverCut.Url(), OS_STS_FAIL, "event>>> WinHttpReceiveResponse error...<" + serverCut.Url() + ">"},
        {serverBig.Url(), OS_STS_FAIL, "event>>> WinHttpReadData failed..."},
    };
    // Level 2 makes the self-signed server fail at the certificate step instead of being accepted.
    Level(2);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szUrl);
        std::string szReply;
        int32_t lStatus = 0;
        EXPECT_EQ(Request(c.szUrl, "GET", "", &szReply, &lStatus), c.eossts);
        std::string szLine = LogLine(c.szLine);
        // The found line must end with the expected text plus a carriage return, so nothing
        // follows the text; the size check keeps substr from throwing on a short line.
        ASSERT_GE(szLine.size(), c.szLine.size() + 1);
        EXPECT_EQ(szLine.substr(szLine.size() - c.szLine.size() - 1), c.szLine + "\r");
    }
    // Besides each step's own line, no generic send error is logged.
    EXPECT_EQ(LogLine("WinHttpSendRequest error"), "");
}

TEST_F(HttpTest, ResolvedNameKeepsItsHostHeaderAtEveryLevel)
{
    // At levels 0 and 2 alike, the Host header must keep the name and port as written in the URL.
    for (int lLevel : {0, 2}) {
        SCOPED_TRACE(lLevel);
        Level(lLevel);
        OsTestHttpServer server({OsTestHttpReply("200 OK", "by name")});
        std::string szHost = "localhost:" + std::to_string(server.Port());
        std::string szReply;
        int32_t lStatus = 0;
        ASSERT_EQ(Request("http://" + szHost + "/", "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
        EXPECT_EQ(szReply, "by name");
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_NE(server.Requests()[0].find("Host: " + szHost + "\r\n"), std::string::npos);
    }
}

TEST_F(HttpTest, ClosedChannelRefusesUntilCleared)
{
    OsTestHttpServer server({OsTestHttpReply("200 OK", "open again")});
    std::string szReply;
    int32_t lStatus = 0;
    // HttpCancel(true) closes the channel: requests return OS_STS_DISCONNECTED and reach no server
    // until HttpCancel(false) clears it.
    m_ossocket.HttpCancel(true);
    EXPECT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), OS_STS_DISCONNECTED);
    EXPECT_TRUE(server.Requests().empty());
    m_ossocket.HttpCancel(false);
    EXPECT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
    EXPECT_EQ(szReply, "open again");
}

TEST_F(HttpTest, MalformedRequestsFailBeforeAnyConnection)
{
    OsTestHttpServer server({OsTestHttpReply("200 OK", "x")});
    std::string szPort = std::to_string(server.Port());
    std::string szReply;
    int32_t lStatus = 0;
    // A verb holding CR LF, a 17-character verb and a URL with user info are each refused; the
    // empty request list shows that none of them connected.
    EXPECT_EQ(Request(server.Url(), "GET\r\nX-Evil: 1", "", &szReply, &lStatus), OS_STS_FAIL);
    EXPECT_EQ(Request(server.Url(), "VERYLONGVERBNAMEX", "", &szReply, &lStatus), OS_STS_FAIL);
    EXPECT_EQ(Request("http://user@127.0.0.1:" + szPort + "/", "GET", "", &szReply, &lStatus), OS_STS_FAIL);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpTest, HttpsFollowsTheSecurityLevel)
{
    OsTestCert certSigned;
    OsTestCert certSelf;
    OsTestMakeServerCert(&m_certCa, &certSigned);
    OsTestMakeServerCert(nullptr, &certSelf);
    struct Case {
        int lLevel;
        bool blSigned;
        EOSSTS eossts;
        int32_t lStatus;
    };
    // Levels 0 and 2 refuse a self-signed server with OS_STS_ACCESSDENIED and status 400, while
    // level 1 accepts it; a CA-signed server succeeds at every level.
    const Case acase[] = {
        {0, true, OS_STS_SUCCESS, 200},       {0, false, OS_STS_ACCESSDENIED, 400},
        {1, false, OS_STS_SUCCESS, 200},      {2, true, OS_STS_SUCCESS, 200},
        {2, false, OS_STS_ACCESSDENIED, 400},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(std::to_string(c.lLevel) + (c.blSigned ? " signed" : " self-signed"));
        Level(c.lLevel);
        OsTestHttpServer server({OsTestHttpReply("200 OK", "secret")}, c.blSigned ? &certSigned : &certSelf);
        std::string szReply;
        int32_t lStatus = 0;
        EXPECT_EQ(Request(server.Url(), "GET", "", &szReply, &lStatus), c.eossts);
        EXPECT_EQ(lStatus, c.lStatus);
        EXPECT_EQ(szReply, c.eossts == OS_STS_SUCCESS ? "secret" : "");
    }
    // Level 1 accepting the self-signed server is what writes this line.
    EXPECT_NE(LogLine("server certificate not checked"), "");
}

TEST_F(HttpTest, SchemeDecidesTlsWhateverThePort)
{
    OsTestCert certSigned;
    OsTestMakeServerCert(&m_certCa, &certSigned);
    OsTestHttpServer server({OsTestHttpReply("200 OK", "plain")});
    std::string szReply;
    int32_t lStatus = 0;
    // An https URL aimed at a plain server must fail, and the loop shows the POST body never went
    // out in clear text.
    EXPECT_NE(Request("https://127.0.0.1:" + std::to_string(server.Port()) + "/", "POST", "{\"pin\":1}", &szReply,
                      &lStatus),
              OS_STS_SUCCESS);
    for (const std::string &szWire : server.Requests()) {
        EXPECT_EQ(szWire.find("pin"), std::string::npos);
    }
    OsTestHttpServer serverTls({OsTestHttpReply("200 OK", "tls")}, &certSigned);
    EXPECT_EQ(Request(serverTls.Url(), "GET", "", &szReply, &lStatus), OS_STS_SUCCESS);
    EXPECT_EQ(szReply, "tls");
}

TEST(HttpSplitUrlTest, SplitsSchemeHostPortAndPath)
{
    struct Case {
        const char *pszUrl;
        bool blOk;
        bool blHttps;
        uint16_t u16Port;
        const char *pszHost;
        const char *pszPath;
    };
    // Default ports are 80 for http and 443 for https, and an explicit port never changes the
    // scheme. The scheme is matched without regard to case. A URL without a scheme is read as
    // http, and a colon after the first slash stays in the path. Port 70000 comes back as 4464,
    // that is 70000 − 65536. An empty host, a space in the host and user info are refused.
    const Case acase[] = {
        {"http://10.0.0.5/api/scanner/event", true, false, 80, "10.0.0.5", "/api/scanner/event"},
        {"HTTPS://scanner.local", true, true, 443, "scanner.local", ""},
        {"https://host:8443/x", true, true, 8443, "host", "/x"},
        {"http://host:443/x", true, false, 443, "host", "/x"},
        {"host/a:b", true, false, 80, "host", "/a:b"},
        {"http://host:70000/", true, false, 4464, "host", "/"},
        {"http://", false, false, 80, "", ""},
        {"http://:80/", false, false, 80, "", ""},
        {"http://us er/", false, false, 80, "", ""},
        {"http://a@b/", false, false, 80, "", ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszUrl);
        OsSocketHttpUrl url;
        ASSERT_EQ(OsSocketHttpSplitUrl(c.pszUrl, &url), c.blOk);
        if (c.blOk) {
            EXPECT_EQ(url.blHttps, c.blHttps);
            EXPECT_EQ(url.u16Port, c.u16Port);
            EXPECT_STREQ(url.szHost, c.pszHost);
            EXPECT_STREQ(url.szPath, c.pszPath);
        }
    }
    // A host exactly OS_SOCKET_HTTPHOSTSIZE long leaves no room for the terminating zero, so the
    // split fails.
    std::string szLongHost = "http://" + std::string(OS_SOCKET_HTTPHOSTSIZE, 'h') + "/";
    OsSocketHttpUrl url;
    EXPECT_FALSE(OsSocketHttpSplitUrl(szLongHost.c_str(), &url));
    std::string szLongPath = "http://h/" + std::string(4000, 'p');
    ASSERT_TRUE(OsSocketHttpSplitUrl(szLongPath.c_str(), &url));
    // A long path is cut rather than refused: its length is OS_SOCKET_HTTPPATHSIZE less one for
    // the terminator and less the host length, here 1 for "h".
    EXPECT_EQ(strlen(url.szPath), OS_SOCKET_HTTPPATHSIZE - 1 - strlen("h"));
}

TEST(HttpHeaderLineTest, StatusLineRestartsAndTableIsBounded)
{
    // The buffer holds UTF-16 units totaling OS_SOCKET_HTTPHEADERSIZE bytes; the headers struct
    // only points into it.
    std::vector<char16_t> awchBuffer(OS_SOCKET_HTTPHEADERSIZE / sizeof(char16_t));
    OsSocketHttpHeaders headers{};
    headers.pwszBuffer = awchBuffer.data();
    auto Add = [&headers](const std::string &a_sz) { OsSocketHttpHeaderLine(&headers, a_sz.data(), a_sz.size()); };
    Add("HTTP/1.1 100 Continue");
    Add("X-Old: 1");
    // A new status line restarts the table, so the 100 Continue line and the header after it are
    // dropped.
    Add("HTTP/1.1 200 OK");
    Add("Content-Type: text/plain");
    ASSERT_EQ(headers.lLines, 2);
    EXPECT_EQ(std::u16string(headers.apwszLine[0]), u"HTTP/1.1 200 OK");
    EXPECT_EQ(std::u16string(headers.apwszLine[1]), u"Content-Type: text/plain");
    // A hundred lines of over 3000 characters each overflow the buffer; the table stops at
    // OS_SOCKET_HTTPHEADERLINES − 1 lines, and sizetUsed stays within the buffer.
    for (int lAt = 0; lAt < 100; ++lAt) {
        Add("X-Many: " + std::string(3000, 'm'));
    }
    EXPECT_EQ(headers.lLines, OS_SOCKET_HTTPHEADERLINES - 1);
    EXPECT_LE(headers.sizetUsed, awchBuffer.size());
}

TEST(HttpDnsResolveTest, AnswersOnlyWithAnAddressThatFits)
{
    struct Case {
        const char *pszHost;
        size_t sizetOut;
        int lResult;
        const char *pszAddress;
    };
    const Case acase[] = {
        {"192.168.1.20", 64, 0, "192.168.1.20"},
        {"localhost", 64, 0, "127.0.0.1"},
        {"192.168.1.20", 12, 1, ""},
        {"", 64, 1, ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszHost);
        std::vector<char> achOut(c.sizetOut, 'q');
        // Any nonzero return counts as failure.
        EXPECT_EQ(OsUsbDnsResolve(c.pszHost, achOut.data(), achOut.size()) != 0, c.lResult != 0);
        EXPECT_STREQ(achOut.data(), c.pszAddress);
    }
}
}
