/*
 * Tests the log collector: a server in a child process that publishes its port in a collector file
 * under the common folder, the reader that parses a connection's first message and returns the
 * bytes to write, the path check that bounds where collected logs may go, and the log client that
 * uses a live collector from Configure on and otherwise writes its own file. LogColTest makes
 * three fresh folders per test and sends the test's own log to own.log, where the server's notices
 * are awaited. StartServer must come before ServerPort and ConnectToServer, which read the port
 * from the collector file. A Configure to another path ends the client and flushes its lines.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_coslogcollector.h"
#include "os_cossocket.h"
#include "os_cosxmltext.h"
#include "os_testenv.h"
#include "thread.h"

namespace {

// With 10 ms sleeps this bounds every wait and retry loop in the file at about 20 seconds (2000 ×
// 10 ms).
constexpr int L_LOGCOLWAITSTEPS = 2000; // of 10 ms

// Waits, bounded, until the file holds a_szText.
bool LogColWaitFor(const std::string &a_szPath, const std::string &a_szText)
{
    for (int i = 0; i < L_LOGCOLWAITSTEPS; ++i) {
        // Each step rereads the whole file, so text already written before the call matches on the
        // first step; the wait cannot tell an old line from a new one.
        if (OsTestReadFile(a_szPath).find(a_szText) != std::string::npos) {
            return true;
        }
        OsPlatSleep(10);
    }
    return false;
}

// SetUp leaves a configuration naming the common, root and shared folders and a log writing
// own.log; each test may start one server child, held in m_pchild until TearDown or until the test
// ends it.
class LogColTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        static const char s_aszversion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE] = {"03", "00", "00",  "00",
                                                                                   "18", "05", "2018"};
        // The configuration lives for the whole test in m_poscfg and is released in TearDown only
        // after the server child; the settings below go through g_poscfg.
        m_poscfg = std::make_unique<COsCfg>("flashtender", OS_CFGENTITY_APPLICATION, nullptr, s_aszversion, 1,
                                            "/opt/app/tool");
        m_szCommon = PathOf("common");
        m_szRoot = PathOf("root");
        m_szShared = PathOf("shared");
        // mkdir fails on an existing folder, so the assert also proves each test starts with empty
        // folders of its own.
        for (const std::string &szFolder : {m_szCommon, m_szRoot, m_szShared}) {
            ASSERT_EQ(mkdir(szFolder.c_str(), 0755), 0);
        }
        // The collector file, logcollector.txt, lands in the common folder; root and shared are
        // the two trees a collected log may be written under, as
        // PathAllowedOnlyForLogFilesBelowARoot spells out.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_szCommon.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH, m_szRoot.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHSHARED, m_szShared.c_str());
        // The server child's notices also reach own.log, as the tests that wait there for them
        // show, so own.log is where refusals and bound notices are looked for.
        g_poslog->Configure(PathOf("own.log").c_str(), 0, nullptr, nullptr);
    }
    void TearDown() override
    {
        // Ends a client before the server's child goes.
        g_poslog->Configure(PathOf("end.log").c_str(), 0, nullptr, nullptr);
        // Resetting an empty m_pchild, as after a test that killed its server and reset it itself,
        // does nothing.
        m_pchild.reset();
        m_poscfg.reset();
        OsTestServicesEnv::TearDown();
    }

    // StartServer polls this file for the published port and ServerPort parses it;
    // WithoutALiveCollectorTheLogWritesItsFile writes a stale one here by hand.
    std::string CollectorFile() const { return m_szCommon + "/logcollector.txt"; }

    // A server in a child process on a port the system picks.
    void StartServer(const OsLogCollectorLimits *a_plimits = nullptr)
    {
        // The lambda runs in the child and its return value is what Answer reports: 1 when setting
        // the port, the optional limits or the start fails, 2 when the port never reaches the
        // collector file within the wait bound, 0 once it does.
        m_pchild = std::make_unique<OsTestChild>([this, a_plimits] {
            COsLogCollector *poslogcollector = new COsLogCollector(nullptr);
            // Port "0" leaves the choice to the system; the chosen port only becomes known through
            // the <port> element the server writes into the collector file.
            if (!poslogcollector->SetPort("0") ||
                (a_plimits != nullptr && !poslogcollector->SetLimits(a_plimits)) || !poslogcollector->Start()) {
                return 1;
            }
            return LogColWaitFor(CollectorFile(), "</port>") ? 0 : 2;
        });
        // Any code but 0 fails here, and callers wrap StartServer in ASSERT_NO_FATAL_FAILURE so
        // the whole test stops too.
        ASSERT_EQ(m_pchild->Answer(), 0);
    }

    std::string ServerPort() const
    {
        char szPort[16];
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void;
        // a missing <port> element fails the test without ending the function.
        EXPECT_TRUE(OsXmlGetTagValue(OsTestReadFile(CollectorFile()).c_str(), "<port>", "</port>", szPort,
                                     sizeof(szPort), false));
        return szPort;
    }

    // The server listens anew after each connection; until then a connect
    // is refused, as the log's client retries too.
    void ConnectToServer(COsSocket *a_possocket)
    {
        std::string szPort = ServerPort();
        EOSSTS eossts = OS_STS_FAIL;
        // Retries with the same socket object up to 2000 times, 10 ms apart, until one Connect
        // succeeds; the ASSERT below is allowed because this function returns void, and callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        for (int i = 0; i < L_LOGCOLWAITSTEPS && eossts != OS_STS_SUCCESS; ++i) {
            eossts = a_possocket->Connect("127.0.0.1", szPort.c_str(), "test", 0, 0, 5000, false, true,
                                          OS_SOCKETTLS_NONE);
            if (eossts != OS_STS_SUCCESS) {
                OsPlatSleep(10);
            }
        }
        ASSERT_EQ(eossts, OS_STS_SUCCESS);
    }

    // The first message a client sends: the target path in a CDATA section inside <logfile>,
    // closed by </log>; everything after it is log text for that file. For "/r/a.log" it gives
    // <log><logfile><![CDATA[/r/a.log]]></logfile></log>.
    std::string Header(const std::string &a_szLog) const
    {
        return "<log><logfile><![CDATA[" + a_szLog + "]]></logfile></log>";
    }

    std::unique_ptr<COsCfg> m_poscfg;
    // Set by StartServer; a test that kills its server also resets this itself, so TearDown then
    // finds it empty.
    std::unique_ptr<OsTestChild> m_pchild;
    std::string m_szCommon;
    std::string m_szRoot;
    std::string m_szShared;
};

TEST_F(LogColTest, PathAllowedOnlyForLogFilesBelowARoot)
{
    struct Case {
        std::string szPath;
        bool blAllowed;
    };
    // A path passes only when a root is followed by a slash, the name ends in .log, and it holds
    // no ".." or "." part, no newline and no overlong name; root + "x/..." shows a bare string
    // prefix is not enough, and "/.log" shows a name that is only the extension still passes.
    const Case acase[] = {
        {m_szRoot + "/app/client.log", true},
        {m_szShared + "/a/b/c.log", true},
        {m_szRoot + "/client.txt", false},
        {m_szRoot + "/../escape.log", false},
        {m_szRoot + "/./x.log", false},
        {m_szRoot + "/a\nb.log", false},
        {m_szRoot + "x/client.log", false},
        {"relative/client.log", false},
        {"/tmp/client.log", false},
        {m_szRoot + "/" + std::string(600, 'a') + ".log", false},
        {m_szRoot + "/.log", true},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(OsLogCollectorPathAllowed(c.szPath.c_str(), m_szRoot.c_str(), m_szShared.c_str()), c.blAllowed)
            << c.szPath;
    }
    // With an empty root and no shared root no path can pass, not even one under the real root.
    EXPECT_FALSE(OsLogCollectorPathAllowed((m_szRoot + "/a.log").c_str(), "", nullptr));
}

// Feeds receives to a reader as the connection thread does.
struct LogColFeed {
    // Status of the last OsLogCollectorReaderTake; LogColRun stops at the first OS_STS_FAIL, so a
    // failure is what remains.
    EOSSTS eossts = OS_STS_SUCCESS;
    // Every span Take handed back for writing, joined in order, as the log file would receive
    // them.
    std::string szWritten;
    // Copied from the reader after the last receive: set once the stream's closing zero byte has
    // been seen.
    bool blEnded = false;
    // The path the first message named, copied from the reader after the last receive.
    std::string szLogFile;
};

LogColFeed LogColRun(const std::vector<std::string> &a_aszReceive, const std::string &a_szRoot)
{
    // A fresh, zero-initialized reader per run over a buffer of OS_LOGCOLLECTOR_BUFFER bytes; the
    // vector owns the memory and outlives every use of osreader in this function.
    std::vector<char> achBuffer(OS_LOGCOLLECTOR_BUFFER);
    OsLogCollectorReader osreader{};
    osreader.pchBuffer = achBuffer.data();
    LogColFeed feed;
    for (const std::string &szReceive : a_aszReceive) {
        uint32_t u32Space = 0;
        // Asks where the next receive may land and how much room is left, as the connection thread
        // does before its socket read.
        char *pchAt = OsLogCollectorReaderSpace(&osreader, &u32Space);
        // A receive longer than the free space is cut to it, as a socket read of at most u32Space
        // bytes would leave the rest unread; the cut bytes are not fed again.
        uint32_t u32Got = static_cast<uint32_t>(std::min<size_t>(szReceive.size(), u32Space));
        memcpy(pchAt, szReceive.data(), u32Got);
        const char *pchWrite = nullptr;
        uint32_t u32Write = 0;
        // Only the root is passed, with no shared root, so every case's path must lie under
        // m_szRoot; pchWrite and u32Write mark the bytes ready for the file after this receive.
        feed.eossts = OsLogCollectorReaderTake(&osreader, u32Got, a_szRoot.c_str(), nullptr, &pchWrite, &u32Write);
        // After a failure the reader is not fed again, so later receives of the case never reach
        // it.
        if (feed.eossts == OS_STS_FAIL) {
            break;
        }
        feed.szWritten.append(pchWrite, u32Write);
    }
    feed.blEnded = osreader.blEnded != 0;
    feed.szLogFile = osreader.szLogFile;
    return feed;
}

TEST_F(LogColTest, ReaderGathersTheFirstMessageAndStripsTheFinalZero)
{
    std::string szHeader = "<log><logfile><![CDATA[" + m_szRoot + "/c.log]]></logfile></log>";
    struct Case {
        const char *szName;
        std::vector<std::string> aszReceive;
        EOSSTS eossts;
        std::string szWritten;
        bool blEnded;
    };
    // "split header" sends 9 bytes, then the rest plus one byte, and only "x" comes out, so the
    // first message itself is never written; "incomplete" leaves OS_STS_RETRY as its last status,
    // asking for more bytes; "bytes after the end" writes "a", then fails on data past the zero;
    // the three bad first messages fail before anything is written.
    const Case acase[] = {
        {"whole", {szHeader + "one\r\n", "two\r\n"}, OS_STS_SUCCESS, "one\r\ntwo\r\n", false},
        {"split header", {szHeader.substr(0, 9), szHeader.substr(9) + "x"}, OS_STS_SUCCESS, "x", false},
        {"zero in the first receive", {szHeader + "last\r\n" + std::string(1, '\0')}, OS_STS_SUCCESS, "last\r\n",
         true},
        {"zero alone", {szHeader, std::string(1, '\0')}, OS_STS_SUCCESS, "", true},
        {"incomplete", {szHeader.substr(0, 20)}, OS_STS_RETRY, "", false},
        {"no logfile", {"<log></log>line"}, OS_STS_FAIL, "", false},
        {"empty logfile", {"<log><logfile></logfile></log>"}, OS_STS_FAIL, "", false},
        {"outside the roots", {"<log><logfile>/etc/x.log</logfile></log>"}, OS_STS_FAIL, "", false},
        {"never ends", {std::string(40000, 'a'), std::string(40000, 'b')}, OS_STS_FAIL, "", false},
        {"bytes after the end", {szHeader + "a" + std::string(1, '\0'), "more"}, OS_STS_FAIL, "a", true},
    };
    for (const Case &c : acase) {
        LogColFeed feed = LogColRun(c.aszReceive, m_szRoot);
        EXPECT_EQ(feed.eossts, c.eossts) << c.szName;
        EXPECT_EQ(feed.szWritten, c.szWritten) << c.szName;
        EXPECT_EQ(feed.blEnded, c.blEnded) << c.szName;
    }
}

TEST_F(LogColTest, WithoutALiveCollectorTheLogWritesItsFile)
{
    struct Case {
        const char *szName;
        bool blStaleFile;
    };
    for (const Case &c : {Case{"no file", false}, Case{"stale file", true}}) {
        if (c.blStaleFile) {
            // A collector file that names port 1 on the loopback address and is not well formed;
            // the checks below show that Configure and one line still reach the own file and leave
            // no collector file behind.
            OsTestWriteFile(CollectorFile(), " <log><ip>127.0.0.1</ip><port>1</port><log>");
            chmod(CollectorFile().c_str(), 0644);
        }
        std::string szLog = m_szRoot + "/" + c.szName + ".log";
        g_poslog->Configure(szLog.c_str(), 0, nullptr, nullptr);
        OS_LOG(OS_LOGLEVEL_ERROR, "kept here");
        EXPECT_NE(OsTestReadFile(szLog).find("kept here"), std::string::npos) << c.szName;
        // In both cases no collector file exists afterwards: none is made when there was none, and
        // the stale one is gone.
        EXPECT_FALSE(OsTestExists(CollectorFile())) << c.szName;
    }
}

TEST_F(LogColTest, LinesOfSeveralSendersArriveWholeAndInOrder)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The log drops lines for a folder that does not exist, collector or not.
    ASSERT_EQ(mkdir((m_szRoot + "/app").c_str(), 0755), 0);
    std::string szLog = m_szRoot + "/app/client.log";
    // Configure finds the live collector, so the OS_LOG lines from here on travel over the socket
    // rather than being written to szLog directly.
    g_poslog->Configure(szLog.c_str(), 0, nullptr, nullptr);
    constexpr int L_SENDERS = 4;
    constexpr int L_LINES = 200;
    std::vector<std::thread> athread;
    // Four threads log 200 lines each at the same time; each line carries its sender and a
    // four-digit counter so order and wholeness can be checked per sender.
    for (int lSender = 0; lSender < L_SENDERS; ++lSender) {
        athread.emplace_back([lSender] {
            for (int i = 0; i < L_LINES; ++i) {
                OS_LOG(OS_LOGLEVEL_ERROR, "sender=%d line=%04d end", lSender, i);
            }
        });
    }
    for (std::thread &thread : athread) {
        thread.join();
    }
    // A 200000-character line sent after every thread ended must arrive whole and as the file's
    // last line.
    std::string szLong(200000, 'L');
    OS_LOG(OS_LOGLEVEL_ERROR, "long=%s", szLong.c_str());
    // A path change ends the client, with its final byte.
    g_poslog->Configure(PathOf("after.log").c_str(), 0, nullptr, nullptr);
    // Waiting for the long line, which came last over the same connection, means every earlier
    // line has arrived when the file is read.
    ASSERT_TRUE(LogColWaitFor(szLog, szLong + "\r\n"));
    std::string szFile = OsTestReadFile(szLog);
    // The server writes neither the <log> first message nor the client's closing zero byte into
    // the file.
    EXPECT_EQ(szFile.find("<log>"), std::string::npos);
    EXPECT_EQ(szFile.find('\0'), std::string::npos);
    EXPECT_NE(szFile.find("### ("), std::string::npos) << "the run header comes first";
    std::vector<int> alNext(L_SENDERS, 0);
    size_t sizetAt = 0;
    while ((sizetAt = szFile.find("sender=", sizetAt)) != std::string::npos) {
        // Offsets follow "sender=%d line=%04d end": in "sender=3 line=0042 end\r\n" the digit at
        // +7 is 3, +14 holds "0042" and +18 starts " end\r\n"; a line cut short or mixed with
        // another breaks that compare.
        int lSender = szFile[sizetAt + 7] - '0';
        int lLine = std::stoi(szFile.substr(sizetAt + 14, 4));
        ASSERT_EQ(szFile.compare(sizetAt + 18, 6, " end\r\n"), 0) << "a line cut at " << sizetAt;
        ASSERT_EQ(lLine, alNext[lSender]) << "sender " << lSender;
        ++alNext[lSender];
        // Step one past the match so the next find moves on to the following line.
        ++sizetAt;
    }
    // Every sender reached its 200th line, so none was lost.
    EXPECT_EQ(alNext, std::vector<int>(L_SENDERS, L_LINES));
    EXPECT_EQ(szFile.substr(szFile.size() - szLong.size() - 2), szLong + "\r\n");
}

TEST_F(LogColTest, ACollectorThatGoesAwayLeavesTheLinesToTheFile)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string szLog = m_szRoot + "/client.log";
    g_poslog->Configure(szLog.c_str(), 0, nullptr, nullptr);
    OS_LOG(OS_LOGLEVEL_ERROR, "through the collector");
    ASSERT_TRUE(LogColWaitFor(szLog, "through the collector"));
    // With the server killed, a client that still points at it can no longer deliver, and the
    // lines below must go to szLog instead.
    m_pchild->Kill();
    m_pchild.reset();
    // No wait here: each line must already be in the file when OS_LOG returns, so the fallback to
    // the file happens within the call.
    for (const char *szLine : {"first alone", "second alone"}) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s", szLine);
        EXPECT_NE(OsTestReadFile(szLog).find(szLine), std::string::npos) << szLine;
    }
    // Back again: the next Configure of another file finds it.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string szAgain = m_szRoot + "/again.log";
    g_poslog->Configure(szAgain.c_str(), 0, nullptr, nullptr);
    OS_LOG(OS_LOGLEVEL_ERROR, "collected again");
    // Ending the client flushes "collected again" to szAgain before the wait.
    g_poslog->Configure(PathOf("after.log").c_str(), 0, nullptr, nullptr);
    EXPECT_TRUE(LogColWaitFor(szAgain, "collected again\r\n"));
}

TEST_F(LogColTest, ServerEndsAConnectionThatSendsGarbage)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    struct Case {
        const char *szName;
        std::string szData;
    };
    // A 70000-byte first message with no end, a path outside both roots, and a path through a
    // symbolic-link folder under the root; the server must close each connection.
    const Case acase[] = {
        {"no end of the first message", std::string(70000, 'x')},
        {"outside the roots", "<log><logfile><![CDATA[" + PathOf("evil.log") + "]]></logfile></log>line\r\n"},
        {"a link folder", "<log><logfile><![CDATA[" + m_szRoot + "/link/x.log]]></logfile></log>line\r\n"},
    };
    // root/link points at the test's own folder, so a path accepted through it would create
    // Dir()/x.log, which the last check rules out.
    ASSERT_EQ(symlink(Dir().c_str(), (m_szRoot + "/link").c_str()), 0);
    for (const Case &c : acase) {
        COsSocket ossocket;
        ASSERT_NO_FATAL_FAILURE(ConnectToServer(&ossocket)) << c.szName;
        uint32_t u32Written = 0;
        ossocket.Write(c.szData.data(), static_cast<uint32_t>(c.szData.size()), &u32Written, 5000, 0, false);
        char achBuffer[16];
        uint32_t u32Read = 0;
        // Any status but OS_STS_DISCONNECTED within the bound given to Read, a timeout included,
        // fails the case.
        EXPECT_EQ(ossocket.Read(achBuffer, sizeof(achBuffer), &u32Read, 20000, 0, nullptr, nullptr, true),
                  OS_STS_DISCONNECTED)
            << c.szName;
    }
    // Neither rejected path was created, directly or through the link.
    EXPECT_FALSE(OsTestExists(PathOf("evil.log")));
    EXPECT_FALSE(OsTestExists(Dir() + "/x.log"));
}

TEST_F(LogColTest, ASecondServerLeavesALiveCollectorsFile)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // A snapshot of the live collector's file, compared byte for byte after the second collector
    // has ended.
    std::string szFile = OsTestReadFile(CollectorFile());
    {
        // A second collector in this process on another system-chosen port: Start still returns
        // true, but it reports the other collector in own.log and, by the final check, leaves the
        // file as it was.
        COsLogCollector oslogcollector(nullptr);
        ASSERT_TRUE(oslogcollector.SetPort("0"));
        EXPECT_TRUE(oslogcollector.Start());
        EXPECT_TRUE(OsLogCollectorServerRunning());
        ASSERT_TRUE(LogColWaitFor(PathOf("own.log"), "another collector runs"));
    }
    // After its destructor at the end of the scope no server runs in this process; the child's
    // server does not make this call return true.
    EXPECT_FALSE(OsLogCollectorServerRunning());
    EXPECT_EQ(OsTestReadFile(CollectorFile()), szFile);
}

// True when the server closes the connection within the test's bound.
bool LogColEndedByServer(COsSocket *a_possocket)
{
    char achBuffer[16];
    uint32_t u32Read = 0;
    return a_possocket->Read(achBuffer, sizeof(achBuffer), &u32Read, 20000, 0, nullptr, nullptr, true) ==
           OS_STS_DISCONNECTED;
}

TEST_F(LogColTest, AnotherUsersConnectionIsRefused)
{
    // Connecting as another user needs setuid and setgid, which only root may call here.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string szLog = m_szRoot + "/forged.log";
    std::string szData = Header(szLog) + "forged line\r\n";
    // Parsed in the parent before the child starts; the child only needs the number for its raw
    // connect.
    uint16_t u16Port = static_cast<uint16_t>(std::stoi(ServerPort()));
    // A raw socket: the user given up, the library's log is no longer ours.
    OsTestChild child([&] {
        // The group goes first: once the user id is given up, setgid is no longer permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 1;
        }
        int lFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sockaddrin = {};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_port = htons(u16Port);
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool blConnected = false;
        for (int i = 0; i < L_LOGCOLWAITSTEPS && !blConnected; ++i) {
            blConnected = connect(lFd, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)) == 0;
            if (!blConnected) {
                // A socket whose connect failed is closed and replaced, since POSIX leaves its
                // state unspecified after a failed connect; each retry waits 10 ms.
                close(lFd);
                lFd = socket(AF_INET, SOCK_STREAM, 0);
                usleep(10000);
            }
        }
        // 2 when no connection came within the bound or the first message could not be written in
        // one call.
        if (!blConnected || write(lFd, szData.data(), szData.size()) != static_cast<ssize_t>(szData.size())) {
            return 2;
        }
        // read gives 0 only when the server closes the connection; the 20-second receive timeout
        // makes it return -1 instead of blocking, which yields 3.
        timeval timevalWait = {20, 0};
        setsockopt(lFd, SOL_SOCKET, SO_RCVTIMEO, &timevalWait, sizeof(timevalWait));
        char ch = 0;
        return read(lFd, &ch, 1) == 0 ? 0 : 3;
    });
    EXPECT_EQ(child.Answer(), 0) << "the server ends the connection";
    // The server names the refused user's id in its notice, and forged.log is never created.
    EXPECT_TRUE(LogColWaitFor(PathOf("own.log"), "refused a connection of user 65534"));
    EXPECT_FALSE(OsTestExists(szLog));
}

TEST_F(LogColTest, SilentAndOverlongConnectionsAreEnded)
{
    // The expected notices name 64 bytes and 300 ms; the next test pairs the first field with how
    // many connections may run at once.
    const OsLogCollectorLimits limits = {4, 64, 300, 300};
    ASSERT_NO_FATAL_FAILURE(StartServer(&limits));
    struct Case {
        const char *szName;
        std::string szLog;
        std::string szData;
        std::string szFile; // what the log file holds after
        const char *szLine;
    };
    std::string szIdle = m_szRoot + "/idle.log";
    std::string szLong = m_szRoot + "/long.log";
    // A connection that sends nothing, one that stops inside its first message, one idle after a
    // line, and one that writes 100 bytes after its first message; the last file holds exactly 64
    // of them, so the byte bound counts what reaches the file, not the first message.
    const Case acase[] = {
        {"silent", "", "", "", "no data in 300 ms"},
        {"first message unfinished", "", "<log><logfile>", "", "no data in 300 ms"},
        {"idle after its lines", szIdle, Header(szIdle) + "a line\r\n", "a line\r\n", "no data in 300 ms"},
        {"past the byte bound", szLong, Header(szLong) + std::string(100, 'x'), std::string(64, 'x'),
         "connection past 64 bytes ended"},
    };
    for (const Case &c : acase) {
        COsSocket ossocket;
        ASSERT_NO_FATAL_FAILURE(ConnectToServer(&ossocket)) << c.szName;
        uint32_t u32Written = 0;
        // The silent cases only connect and send nothing.
        if (!c.szData.empty()) {
            ASSERT_EQ(ossocket.Write(c.szData.data(), static_cast<uint32_t>(c.szData.size()), &u32Written, 5000, 0,
                                     false),
                      OS_STS_SUCCESS)
                << c.szName;
        }
        EXPECT_TRUE(LogColEndedByServer(&ossocket)) << c.szName;
        EXPECT_TRUE(LogColWaitFor(PathOf("own.log"), c.szLine)) << c.szName;
        // Only the cases that named a file check it; "a line\r\n" shows that lines sent before the
        // silence are kept.
        if (!c.szLog.empty()) {
            EXPECT_EQ(OsTestReadFile(c.szLog), c.szFile) << c.szName;
        }
    }
}

TEST_F(LogColTest, ConnectionsPastTheBoundAreRefused)
{
    // Two connections may run; the 1 << 20 = 1048576-byte bound and the other two fields are far
    // above anything the two served connections reach, so both stay open for the whole test.
    const OsLogCollectorLimits limits = {2, 1 << 20, 20000, 20000};
    ASSERT_NO_FATAL_FAILURE(StartServer(&limits));
    // One after the other, each seen served: a connect that lands in the
    // backlog of a listener about to close would be reset, not refused.
    COsSocket aossocket[3];
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(ConnectToServer(&aossocket[i]));
        std::string szLog = m_szRoot + "/served" + std::to_string(i) + ".log";
        std::string szData = Header(szLog) + "kept\r\n";
        uint32_t u32Written = 0;
        ASSERT_EQ(aossocket[i].Write(szData.data(), static_cast<uint32_t>(szData.size()), &u32Written, 5000, 0, false),
                  OS_STS_SUCCESS);
        // Seeing "kept" in the file proves the server took this connection before the next connect
        // is tried.
        ASSERT_TRUE(LogColWaitFor(szLog, "kept\r\n")) << i;
    }
    // aossocket[0] and [1] are still open, so this third connection goes past the bound of two.
    ASSERT_NO_FATAL_FAILURE(ConnectToServer(&aossocket[2]));
    // The server accepts and then ends the third connection, so ConnectToServer succeeds first and
    // the end shows only on the read.
    EXPECT_TRUE(LogColEndedByServer(&aossocket[2]));
    EXPECT_TRUE(LogColWaitFor(PathOf("own.log"), "2 connections run, refused one more"));
}

TEST_F(LogColTest, TheDeleteTraceNamesTheBlockTheNewTraceNamed)
{
    // Debug level 1 makes the memory manager trace the new and the delete, each with the block's
    // address.
    g_poslog->Configure(LogPath().c_str(), 0, nullptr, nullptr);
    g_poslog->SetDebug(1);
    delete new COsLogCollector(nullptr);
    g_poslog->SetDebug(0);
    std::string szNew = LogLine("  new COsLogCollectorImpl");
    ASSERT_FALSE(szNew.empty());
    // Cuts the new trace down to "mem>>> addr:" and the address, up to the two spaces before size,
    // then expects a delete-object line carrying the same text, proving both traces name the same
    // block.
    std::string szAddress = szNew.substr(szNew.find("mem>>> addr:"));
    szAddress = szAddress.substr(0, szAddress.find("  size:"));
    EXPECT_FALSE(LogLine(szAddress + " delete-object").empty()) << szAddress;
}

} // namespace
