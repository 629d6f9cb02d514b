#include "os_testpeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_testenv.h"

extern char **environ;

OsTestPeer::OsTestPeer(const std::string &a_szProgram, const std::vector<std::string> &a_aszArgs)
{
    int ahOut[2];
    int ahIn[2];
    if (pipe2(ahOut, O_CLOEXEC) != 0 || pipe2(ahIn, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> aszArg = {a_szProgram, std::string("--gtest_filter=") + ptestinfo->test_suite_name() +
                                                        "." + ptestinfo->name()};
    aszArg.insert(aszArg.end(), a_aszArgs.begin(), a_aszArgs.end());
    std::vector<char *> apszArg;
    for (std::string &sz : aszArg) {
        apszArg.push_back(sz.data());
    }
    apszArg.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ahOut[1], OS_TEST_PEER_OUT);
    posix_spawn_file_actions_adddup2(&actions, ahIn[0], OS_TEST_PEER_IN);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, a_szProgram.c_str(), &actions, nullptr, apszArg.data(), environ) != 0) {
        m_pid = -1;
        ADD_FAILURE() << "spawn " << a_szProgram;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(ahOut[1]);
    close(ahIn[0]);
    m_hFrom = ahOut[0];
    m_hTo = ahIn[1];
}

std::string OsTestPeer::Line(int a_lWaitMs)
{
    for (int lWaited = 0; m_szBuffer.find('\n') == std::string::npos && lWaited < a_lWaitMs; lWaited += 50) {
        pollfd pfd = {m_hFrom, POLLIN, 0};
        char ach[512];
        ssize_t sRead = poll(&pfd, 1, 50) == 1 ? read(m_hFrom, ach, sizeof(ach)) : 0;
        if (sRead < 0 || (sRead == 0 && (pfd.revents & POLLHUP) != 0)) {
            break;
        }
        m_szBuffer.append(ach, static_cast<size_t>(std::max<ssize_t>(sRead, 0)));
    }
    size_t sizetEnd = m_szBuffer.find('\n');
    if (sizetEnd == std::string::npos) {
        return "";
    }
    std::string szLine = m_szBuffer.substr(0, sizetEnd);
    m_szBuffer.erase(0, sizetEnd + 1);
    return szLine;
}

void OsTestPeer::Kill()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
    }
    End();
}

int OsTestPeer::End()
{
    if (m_hTo >= 0) {
        close(m_hTo);
        close(m_hFrom);
        m_hTo = m_hFrom = -1;
    }
    int lStatus = -1;
    for (int i = 0; m_pid > 0 && i < 1000; ++i) {
        if (waitpid(m_pid, &lStatus, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1;
        }
        usleep(10000);
    }
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &lStatus, 0);
        m_pid = -1;
    }
    return -1;
}

bool OsTestPeerArgs(const char *a_szMark, size_t a_sizetCount, std::vector<std::string> *a_paszArgs)
{
    std::string szCmdline = OsTestReadFile("/proc/self/cmdline");
    std::vector<std::string> aszArg;
    for (size_t sizetAt = 0; sizetAt < szCmdline.size(); sizetAt = szCmdline.find('\0', sizetAt) + 1) {
        aszArg.emplace_back(szCmdline.c_str() + sizetAt);
    }
    for (size_t i = 0; i + a_sizetCount < aszArg.size(); ++i) {
        if (aszArg[i] == a_szMark) {
            a_paszArgs->assign(aszArg.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               aszArg.begin() + static_cast<std::ptrdiff_t>(i + 1 + a_sizetCount));
            return true;
        }
    }
    return false;
}
