/*
 * Spawns a second copy of a test program and talks to it in newline-ended lines over two pipes,
 * which the child receives as descriptors 3 and 4. The parent uses OsTestPeer: Say writes, Line
 * buffers what is read, and End or Kill reaps the child. The child uses the free functions:
 * OsTestPeerArgs finds its role from the mark in its command line, and Say, Hear and ParentThere
 * work on the fixed descriptors.
 */
#include "os_testpeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_testenv.h"

extern char **environ;

namespace {

// The channel's descriptors in the peer.
constexpr int kPeerOut = 3;
constexpr int kPeerIn = 4;
constexpr int kPollMs = 50;

} // namespace

OsTestPeer::OsTestPeer(const std::string &a_szMark, const std::vector<std::string> &a_vszArg,
                       const std::string &a_szProgram)
{
    int ahOut[2];
    int ahIn[2];
    // Both pipes are close-on-exec, so only the copies moved by dup2 to descriptors 3 and 4
    // survive into the child.
    if (pipe2(ahOut, O_CLOEXEC) != 0 || pipe2(ahIn, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string szProgram =
        a_szProgram.empty() ? std::filesystem::read_symlink("/proc/self/exe").string() : a_szProgram;
    std::vector<std::string> vszArg = {
        szProgram, std::string("--gtest_filter=") + ptestinfo->test_suite_name() + "." + ptestinfo->name(), a_szMark};
    vszArg.insert(vszArg.end(), a_vszArg.begin(), a_vszArg.end());
    std::vector<char *> vpszArg;
    for (std::string &sz : vszArg) {
        vpszArg.push_back(sz.data());
    }
    vpszArg.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ahOut[1], kPeerOut);
    posix_spawn_file_actions_adddup2(&actions, ahIn[0], kPeerIn);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, szProgram.c_str(), &actions, nullptr, vpszArg.data(), environ) != 0) {
        m_pid = -1;
        ADD_FAILURE() << "spawn " << szProgram;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, so once the child exits the read end reaches end-of-file
    // and Line sees the hangup.
    close(ahOut[1]);
    close(ahIn[0]);
    m_hFrom = ahOut[0];
    m_hTo = ahIn[1];
}

OsTestPeer::~OsTestPeer()
{
    End();
}

void OsTestPeer::Say(const std::string &a_szLine)
{
    std::string szLine = a_szLine + "\n";
    if (m_hTo >= 0) {
        (void)!write(m_hTo, szLine.data(), szLine.size());
    }
}

std::string OsTestPeer::Line(int a_lWaitMs)
{
    // Polls in 50 ms slices until a whole line is buffered, the wait is used up, or the peer hangs
    // up. With the default of 20000 ms that is at most 400 slices.
    for (int lWaited = 0; m_hFrom >= 0 && m_szBuffer.find('\n') == std::string::npos && lWaited < a_lWaitMs;
         lWaited += kPollMs) {
        pollfd pfd = {m_hFrom, POLLIN, 0};
        char ach[256];
        ssize_t sRead = poll(&pfd, 1, kPollMs) == 1 ? read(m_hFrom, ach, sizeof(ach)) : 0;
        // A hangup with nothing read means the peer closed its end. Bytes already buffered are
        // still returned if they hold a line.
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
    // Anything after the newline stays in m_szBuffer for the next call.
    m_szBuffer.erase(0, sizetEnd + 1);
    return szLine;
}

std::string OsTestPeer::Ask(const std::string &a_szLine)
{
    Say(a_szLine);
    return Line();
}

void OsTestPeer::Kill()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    End();
}

int OsTestPeer::End()
{
    // Closing this end lets a peer waiting in OsTestPeerHear see end-of-stream and finish.
    if (m_hTo >= 0) {
        close(m_hTo);
        close(m_hFrom);
        m_hTo = m_hFrom = -1;
    }
    int lStatus = -1;
    // Waits up to 2000 × 10 ms, about 20 s, for a clean exit before killing the child.
    for (int i = 0; m_pid > 0 && i < 2000; ++i) {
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

bool OsTestPeerArgs(const char *a_szMark, std::vector<std::string> *a_pvszArg)
{
    std::string szCmdline = OsTestReadFile("/proc/self/cmdline");
    std::vector<std::string> vszArg;
    // /proc/self/cmdline ends each argument with a NUL, so the next argument starts just past it.
    for (size_t sizetAt = 0; sizetAt < szCmdline.size(); sizetAt = szCmdline.find('\0', sizetAt) + 1) {
        vszArg.emplace_back(szCmdline.c_str() + sizetAt);
    }
    auto it = std::find(vszArg.begin(), vszArg.end(), a_szMark);
    if (it == vszArg.end()) {
        return false;
    }
    a_pvszArg->assign(it + 1, vszArg.end());
    return true;
}

void OsTestPeerSay(const std::string &a_szLine)
{
    std::string szLine = a_szLine + "\n";
    (void)!write(kPeerOut, szLine.data(), szLine.size());
}

bool OsTestPeerParentThere()
{
    pollfd pfd = {kPeerIn, POLLIN, 0};
    char ch;
    // If nothing is pending, the parent is there. If the pipe is readable, it holds either a byte
    // from the parent, which is taken, or end-of-file after the parent closed, which yields false.
    return poll(&pfd, 1, 0) == 0 || ((pfd.revents & POLLIN) != 0 && read(kPeerIn, &ch, 1) == 1);
}

std::string OsTestPeerHear(int a_lWaitMs)
{
    std::string szLine;
    // Reads one byte at a time so nothing past the newline is consumed. Each byte restarts the
    // quiet count, so a_lWaitMs limits silence, not the time for the whole line.
    for (int lQuiet = 0; lQuiet < a_lWaitMs; lQuiet += kPollMs) {
        pollfd pfd = {kPeerIn, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) != 1) {
            continue;
        }
        char ch;
        if (read(kPeerIn, &ch, 1) != 1) {
            return "";
        }
        if (ch == '\n') {
            return szLine;
        }
        szLine += ch;
        lQuiet = 0;
    }
    return "";
}
