// A copy of this test program re-run for the current test alone, in a role
// the test gives it, with a line channel to the parent: the copy writes
// lines to OS_TEST_PEER_OUT and sees the parent's end of OS_TEST_PEER_IN
// close. Every read is bounded; the copy ends when the channel closes, else
// it is killed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

constexpr int OS_TEST_PEER_OUT = 3;
constexpr int OS_TEST_PEER_IN = 4;

class OsTestPeer {
public:
    // Runs a_szProgram (this program, or a copy of it under another name)
    // with the current test's filter and a_aszArgs; its standard output goes
    // to /dev/null.
    OsTestPeer(const std::string &a_szProgram, const std::vector<std::string> &a_aszArgs);
    ~OsTestPeer() { End(); }
    OsTestPeer(const OsTestPeer &) = delete;
    OsTestPeer &operator=(const OsTestPeer &) = delete;

    // The next line, "" when none came in time.
    std::string Line(int a_lWaitMs = 20000);
    // Ends the copy at once, as a crash would, and reaps it.
    void Kill();
    // Closes the channel, lets the copy end, reaps it: its exit code, -1
    // when it had to be killed.
    int End();

private:
    pid_t m_pid = -1;
    int m_hFrom = -1;
    int m_hTo = -1;
    std::string m_szBuffer;
};

// In a copy: the a_sizetCount arguments that follow a_szMark in this
// process's command line; false when the process is no such copy.
bool OsTestPeerArgs(const char *a_szMark, size_t a_sizetCount, std::vector<std::string> *a_paszArgs);
