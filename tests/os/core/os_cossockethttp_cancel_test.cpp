/*
 * Tests cancelling a COsSocket HTTP request from another thread while a local test server holds
 * it. Each test starts HttpRequest on a worker thread, waits until the server has accepted the
 * connection, then calls HttpCancel, where false gives OS_STS_CANCELLED and true gives
 * OS_STS_DISCONNECTED. The tests also check which step the cancel log names, that deleting the
 * object right after a cancel waits for the request, that a second request on a busy object is
 * refused, and that a request made just after a cancel waits for the cancelled one.
 */
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_testenv.h"
#include "os_testhttp.h"

namespace {

// Upper bound of each polling wait in milliseconds, stepped by 10 ms.
constexpr int kHttpCancelWaitMs = 20000;

class HttpCancelTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        OsCfgSwitchesReset();
    }
    void TearDown() override
    {
        OsSocketTerminateStatic();
        OsCfgSwitchesReset();
        OsTestServicesEnv::TearDown();
    }

    // Waits (bounded) until the stalling server holds the request.
    static void WaitAccepted(const OsTestHttpServer &a_server)
    {
        // Polls every 10 ms; the assertion after it fails the test when 20 seconds pass without a
        // connection.
        for (int lWaited = 0; !a_server.Accepted() && lWaited < kHttpCancelWaitMs; lWaited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(a_server.Accepted());
    }
};

TEST_F(HttpCancelTest, CancelFromAnotherThreadEndsTheRequest)
{
    struct Case {
        bool blClosed;
        EOSSTS eossts;
    };
    for (const Case &c : {Case{false, OS_STS_CANCELLED}, Case{true, OS_STS_DISCONNECTED}}) {
        SCOPED_TRACE(c.blClosed);
        // No replies queued, so the server accepts and stalls, and the request can end only by the
        // cancel.
        OsTestHttpServer server({});
        COsSocket ossocket;
        std::atomic<int> lResult{-1};
        std::thread thread([&] {
            // A 60000 timeout lies far beyond the wait, so the result comes from the cancel.
            lResult = ossocket.HttpRequest(server.Url().c_str(), "GET", nullptr, 0, nullptr, nullptr, 60000, 0, 0,
                                           nullptr);
        });
        WaitAccepted(server);
        ossocket.HttpCancel(c.blClosed);
        thread.join();
        EXPECT_EQ(lResult, c.eossts);
    }
}

TEST_F(HttpCancelTest, CancelIsLoggedForTheStepItEnds)
{
    struct Case {
        const char *pszName;
        std::string szReply;
        const char *pszLine;
        const char *pszNot;
    };
    // The empty reply leaves the request before any response; the second sends headers and 3 of
    // 100 body bytes, so it stops inside the body.
    const Case acase[] = {
        {"before the reply", "", "event>>> WinHttpSendRequest canceled...0 <",
         "event>>> WinHttpReceiveResponse canceled...<"},
        {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
         "event>>> WinHttpReceiveResponse canceled...<", "event>>> WinHttpSendRequest canceled...200 <"},
    };
    // Debug logging on so the canceled lines and the header line are written.
    g_poslog->SetDebug(1);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        OsTestHttpServer server({c.szReply});
        // Keeps the connection open after the partial reply, so the body never completes.
        server.HoldOpen();
        COsSocket ossocket;
        std::atomic<int> lResult{-1};
        std::thread thread([&] {
            lResult = ossocket.HttpRequest(server.Url().c_str(), "GET", nullptr, 0, nullptr, nullptr, 60000, 0, 0,
                                           nullptr);
        });
        WaitAccepted(server);
        // For the body case only, waits until the header line is logged, so the cancel lands in
        // receiving rather than sending.
        for (int lWaited = 0; !c.szReply.empty() && LogLine("header[0]: HTTP/1.1 200 OK").empty() &&
                              lWaited < kHttpCancelWaitMs;
             lWaited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ossocket.HttpCancel(false);
        thread.join();
        EXPECT_EQ(lResult, OS_STS_CANCELLED);
        // Each case must log its own step's line for this server's URL and not the other step's.
        EXPECT_NE(LogLine(c.pszLine + server.Url() + ">"), "");
        EXPECT_EQ(LogLine(c.pszNot + server.Url() + ">"), "");
    }
}

// Cancel with close, then delete at once: the destructor must wait for the running request, and
// the test accepts either status.
TEST_F(HttpCancelTest, ObjectDeletedRightAfterCancelWaitsForTheRequest)
{
    OsTestHttpServer server({});
    auto *possocket = new COsSocket();
    std::atomic<int> lResult{-1};
    std::thread thread([&] {
        lResult =
            possocket->HttpRequest(server.Url().c_str(), "GET", nullptr, 0, nullptr, nullptr, 60000, 0, 0, nullptr);
    });
    WaitAccepted(server);
    possocket->HttpCancel(true);
    delete possocket;
    thread.join();
    EXPECT_TRUE(lResult == OS_STS_CANCELLED || lResult == OS_STS_DISCONNECTED) << lResult;
}

TEST_F(HttpCancelTest, SecondRequestOnABusyObjectIsRefusedWhileTheFirstGoesOn)
{
    OsTestHttpServer server({});
    COsSocket ossocket;
    std::atomic<int> lResult{-1};
    std::thread thread([&] {
        lResult =
            ossocket.HttpRequest(server.Url().c_str(), "GET", nullptr, 0, nullptr, nullptr, 60000, 0, 0, nullptr);
    });
    WaitAccepted(server);
    // A second call on the same object while the first runs returns OS_STS_CANCELLED and leaves
    // the first running, which the later cancel ends.
    EXPECT_EQ(ossocket.HttpRequest(server.Url().c_str(), "GET", nullptr, 0, nullptr, nullptr, 5000, 0, 0, nullptr),
              OS_STS_CANCELLED);
    ossocket.HttpCancel(false);
    thread.join();
    EXPECT_EQ(lResult, OS_STS_CANCELLED);
}

// A request made right after a cancel meets the cancelled one still in its
// failure pause: it waits for it and goes out. A close while it waits ends
// it unsent.
TEST_F(HttpCancelTest, RequestRightAfterACancelWaitsForTheCancelledOne)
{
    struct Case {
        const char *pszName;
        bool blClosed;
        EOSSTS eosstsFirst;
        EOSSTS eosstsSecond;
        size_t sizetRequests;
    };
    const Case acase[] = {
        {"cancel", false, OS_STS_CANCELLED, OS_STS_SUCCESS, 2},
        {"close", true, OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, 1},
    };
    g_poslog->SetDebug(1);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        // The first queued reply is empty so the first request stalls; the 200 reply serves the
        // DELETE.
        OsTestHttpServer server({"", OsTestHttpReply("200 OK", "")});
        COsSocket ossocket;
        std::atomic<int> lFirst{-1};
        std::thread threadFirst([&] {
            lFirst = ossocket.HttpRequest(server.Url("/api/scanner/event").c_str(), "GET", nullptr, 0, nullptr, nullptr,
                                          60000, 0, 0, nullptr);
        });
        WaitAccepted(server);
        std::atomic<int> lSecond{-1};
        int32_t lStatus = 0;
        auto Delete = [&] {
            lSecond = ossocket.HttpRequest(server.Url("/api/scanner/event?PCID=x").c_str(), "DELETE", nullptr, 0,
                                           nullptr, nullptr, 5000, 0, 0, &lStatus);
        };
        if (c.blClosed) {
            // The close must come while the second request waits its turn.
            const std::string szWaiting =
                "HttpRequest already running...(0 of 1000) DELETE " + server.Url("/api/scanner/event?PCID=x");
            std::thread threadSecond(Delete);
            for (int lWaited = 0; LogLine(szWaiting).empty() && lWaited < kHttpCancelWaitMs; lWaited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ossocket.HttpCancel(true);
            threadSecond.join();
        } else {
            ossocket.HttpCancel(false);
            // Called on this thread right after the cancel, so it meets the first request still in
            // its pause.
            Delete();
        }
        threadFirst.join();
        EXPECT_EQ(lFirst, c.eosstsFirst);
        EXPECT_EQ(lSecond, c.eosstsSecond);
        std::vector<std::string> aszRequests = server.Requests();
        // In the close case only the first request reaches the server; in the cancel case the
        // DELETE arrives second.
        ASSERT_EQ(aszRequests.size(), c.sizetRequests);
        if (c.sizetRequests > 1) {
            EXPECT_EQ(aszRequests[1].rfind("DELETE /api/scanner/event?PCID=x HTTP/1.1\r\n", 0), 0u) << aszRequests[1];
            // The DELETE's HTTP status comes back through the last HttpRequest argument.
            EXPECT_EQ(lStatus, 200);
        }
    }
}
}
