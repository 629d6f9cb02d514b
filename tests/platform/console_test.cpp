#include "console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Standard input taken from a_hFd for one test; the read-ahead buffer starts
// and ends empty.
class StdinFrom {
public:
    explicit StdinFrom(int a_hFd) : m_hSaved(dup(STDIN_FILENO))
    {
        dup2(a_hFd, STDIN_FILENO);
        OsPlatConsoleReset();
    }
    ~StdinFrom()
    {
        dup2(m_hSaved, STDIN_FILENO);
        close(m_hSaved);
        OsPlatConsoleReset();
    }
    StdinFrom(const StdinFrom &) = delete;
    StdinFrom &operator=(const StdinFrom &) = delete;

private:
    int m_hSaved;
};

std::string ReadLine(size_t a_sizetDst)
{
    std::string szLine(a_sizetDst, '#');
    int64_t s64Len = OsPlatConsoleReadLine(szLine.data(), a_sizetDst);
    if (s64Len < 0) {
        return "<end>";
    }
    EXPECT_EQ(szLine[static_cast<size_t>(s64Len)], '\0');
    return szLine.substr(0, static_cast<size_t>(s64Len));
}

TEST(ConsolePipe, ReadLineKeepsTheLineEndAndWhatDoesNotFit)
{
    int ahPipe[2];
    ASSERT_EQ(pipe(ahPipe), 0);
    const std::string szData = "one\nlonger line\r\nlast";
    ASSERT_EQ(write(ahPipe[1], szData.data(), szData.size()), static_cast<ssize_t>(szData.size()));
    close(ahPipe[1]);
    StdinFrom stdinPipe(ahPipe[0]);
    close(ahPipe[0]);

    EXPECT_EQ(ReadLine(16), "one\n");
    EXPECT_EQ(ReadLine(7), "longer");
    EXPECT_EQ(ReadLine(16), " line\r\n");
    EXPECT_EQ(ReadLine(1), "");
    EXPECT_EQ(ReadLine(16), "last");
    EXPECT_EQ(ReadLine(16), "<end>");
    EXPECT_EQ(ReadLine(16), "<end>");
}

TEST(ConsolePipe, PeekRefusesWhatIsNoTerminal)
{
    int ahPipe[2];
    ASSERT_EQ(pipe(ahPipe), 0);
    ASSERT_EQ(write(ahPipe[1], "x\n", 2), 2);
    close(ahPipe[1]);
    StdinFrom stdinPipe(ahPipe[0]);
    close(ahPipe[0]);

    char achPending[8];
    EXPECT_EQ(OsPlatConsolePeek(achPending, sizeof(achPending)), -1);
    EXPECT_EQ(ReadLine(8), "x\n");
}

// A pseudo-terminal without echo as standard input.
class ConsoleTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_hMaster < 0 || grantpt(m_hMaster) != 0 || unlockpt(m_hMaster) != 0) {
            GTEST_SKIP() << "no pseudo-terminal available";
        }
        int hSlave = open(ptsname(m_hMaster), O_RDWR | O_NOCTTY);
        ASSERT_GE(hSlave, 0);
        termios termiosSlave;
        ASSERT_EQ(tcgetattr(hSlave, &termiosSlave), 0);
        termiosSlave.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ASSERT_EQ(tcsetattr(hSlave, TCSANOW, &termiosSlave), 0);
        m_hSlave = hSlave;
        m_pstdin = std::make_unique<StdinFrom>(hSlave);
    }
    void TearDown() override
    {
        m_pstdin.reset();
        for (int hFd : {m_hSlave, m_hMaster}) {
            if (hFd >= 0) {
                close(hFd);
            }
        }
    }
    void Type(const std::string &a_szKeys)
    {
        ASSERT_EQ(write(m_hMaster, a_szKeys.data(), a_szKeys.size()), static_cast<ssize_t>(a_szKeys.size()));
    }
    // The terminal hands typed keys on a moment later: peeks until a_sizetKeys
    // are pending and returns them.
    std::string WaitForPending(size_t a_sizetKeys)
    {
        char achPending[64];
        int64_t s64Pending = 0;
        for (int lTry = 0; lTry < 5000 && s64Pending < static_cast<int64_t>(a_sizetKeys); ++lTry) {
            s64Pending = OsPlatConsolePeek(achPending, sizeof(achPending));
            if (s64Pending < static_cast<int64_t>(a_sizetKeys)) {
                usleep(1000);
            }
        }
        return std::string(achPending, static_cast<size_t>(s64Pending < 0 ? 0 : s64Pending));
    }

    int m_hMaster = -1;
    int m_hSlave = -1;
    std::unique_ptr<StdinFrom> m_pstdin;
};

TEST_F(ConsoleTerminal, PeekSeesAnUnfinishedLineAndLeavesTheModeAlone)
{
    termios termiosBefore;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &termiosBefore), 0);
    char achPending[8];
    EXPECT_EQ(OsPlatConsolePeek(achPending, sizeof(achPending)), 0);

    Type("ab");
    EXPECT_EQ(WaitForPending(2), "ab");
    EXPECT_EQ(OsPlatConsolePeek(achPending, 1), 1);
    EXPECT_EQ(achPending[0], 'a');

    termios termiosAfter;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &termiosAfter), 0);
    EXPECT_EQ(termiosAfter.c_lflag, termiosBefore.c_lflag);
    EXPECT_EQ(termiosAfter.c_cc[VMIN], termiosBefore.c_cc[VMIN]);

    Type("c\n");
    EXPECT_EQ(ReadLine(16), "abc\n");
}

TEST_F(ConsoleTerminal, FlushDiscardsBufferAndTerminal)
{
    Type("xy");
    EXPECT_EQ(WaitForPending(2), "xy");
    OsPlatConsoleFlush();
    char achPending[8];
    EXPECT_EQ(OsPlatConsolePeek(achPending, sizeof(achPending)), 0);
    Type("z\n");
    EXPECT_EQ(ReadLine(16), "z\n");
}

} // namespace
