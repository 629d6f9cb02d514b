// Standard input for console tests: taken from a pipe with set contents, or
// from a pseudo-terminal on which the test types.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "console.h"

// Standard input taken from a_hFd for one test; the console's read-ahead
// starts and ends empty.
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

// Standard input reading a_szData from a pipe, then its end.
class PipedStdin {
public:
    explicit PipedStdin(const std::string &a_szData)
    {
        int ahPipe[2];
        EXPECT_EQ(pipe(ahPipe), 0);
        EXPECT_EQ(write(ahPipe[1], a_szData.data(), a_szData.size()), static_cast<ssize_t>(a_szData.size()));
        close(ahPipe[1]);
        m_pstdin = std::make_unique<StdinFrom>(ahPipe[0]);
        close(ahPipe[0]);
    }

private:
    std::unique_ptr<StdinFrom> m_pstdin;
};

// A pseudo-terminal without echo as standard input; the test types on its
// master side. Skipped where no pseudo-terminal can be had.
class OsTestTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_hMaster < 0 || grantpt(m_hMaster) != 0 || unlockpt(m_hMaster) != 0) {
            GTEST_SKIP() << "no pseudo-terminal available";
        }
        m_hSlave = open(ptsname(m_hMaster), O_RDWR | O_NOCTTY);
        ASSERT_GE(m_hSlave, 0);
        termios termiosSlave;
        ASSERT_EQ(tcgetattr(m_hSlave, &termiosSlave), 0);
        termiosSlave.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ASSERT_EQ(tcsetattr(m_hSlave, TCSANOW, &termiosSlave), 0);
        m_pstdin = std::make_unique<StdinFrom>(m_hSlave);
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
    // are pending and returns what is pending.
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

private:
    int m_hMaster = -1;
    int m_hSlave = -1;
    std::unique_ptr<StdinFrom> m_pstdin;
};
