// A copy of this test program re-run for the current test alone, in a role
// the test gives it, with a line channel both ways: for behaviour between
// processes that a fork cannot show (a second process that opens its own
// files, starts its own services and may be killed).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class OsTestPeer {
public:
    // Runs a_szProgram (empty: this program) with the current test's filter,
    // then a_szMark and the arguments. Its standard output is discarded.
    OsTestPeer(const std::string &a_szMark, const std::vector<std::string> &a_vszArg,
               const std::string &a_szProgram = "");
    ~OsTestPeer();
    OsTestPeer(const OsTestPeer &) = delete;
    OsTestPeer &operator=(const OsTestPeer &) = delete;

    void Say(const std::string &a_szLine);
    // The next line, "" when none came within a_lWaitMs or the peer ended.
    std::string Line(int a_lWaitMs = 20000);
    // Says the line and answers the peer's next one.
    std::string Ask(const std::string &a_szLine);
    // Ends the peer at once, as a crash would, and reaps it.
    void Kill();
    // Closes the channel, lets the peer end and reaps it: its exit code, -1
    // when it had to be killed.
    int End();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_hFrom = -1;
    int m_hTo = -1;
    std::string m_szBuffer;
};

// In the copy: the arguments after the mark; false in a process that is no
// peer.
bool OsTestPeerArgs(const char *a_szMark, std::vector<std::string> *a_pvszArg);
void OsTestPeerSay(const std::string &a_szLine);
// True while the parent keeps its end open; a byte it sent is taken.
bool OsTestPeerParentThere();
// The parent's next line; "" once the parent closed the channel or after
// a_lWaitMs of silence.
std::string OsTestPeerHear(int a_lWaitMs = 20000);
