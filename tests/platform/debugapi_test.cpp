/*
 * Checks OsPlatIsDebuggerPresent from inside forked children, one that asks its parent to trace it
 * and one that does not. Each child reports what it saw through its exit code.
 */
#include "debugapi.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit codes the child reports with. L_NOPTRACE means the PTRACE_TRACEME request itself failed, so
// the test can skip rather than fail.
constexpr int L_TRACED = 1;
constexpr int L_NOTTRACED = 2;
constexpr int L_NOPTRACE = 3;

// A child that asks its parent to trace it, or not, reports what it sees.
int ChildAnswer(bool a_blTraceMe)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (a_blTraceMe && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(L_NOPTRACE);
        }
        // _exit ends the child without running the parent's inherited gtest teardown or atexit
        // handlers.
        _exit(OsPlatIsDebuggerPresent() ? L_TRACED : L_NOTTRACED);
    }
    int lStatus = 0;
    waitpid(pid, &lStatus, 0);
    // Gives -1 when the child did not exit normally, for example when a signal killed it.
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1;
}

} // namespace

TEST(DebugApi, ATracedProcessSeesItsTracer)
{
    int lAnswer = ChildAnswer(true);
    if (lAnswer == L_NOPTRACE) {
        GTEST_SKIP() << "ptrace is not permitted here";
    }
    EXPECT_EQ(lAnswer, L_TRACED);
}

TEST(DebugApi, AnUntracedChildSeesNone)
{
    if (OsPlatIsDebuggerPresent()) {
        GTEST_SKIP() << "the test itself runs under a tracer, which may follow its children";
    }
    EXPECT_EQ(ChildAnswer(false), L_NOTTRACED);
}
