/*
 * Exercises OsSocketPing on loopback inside a private network namespace made in a forked child.
 * Writing the kernel's ping group range and echo-ignore setting steers the call between an ICMP
 * datagram socket and a raw socket, and between an answer and silence. Each child returns a bit
 * mask of failed steps, which the parent expects to be zero. OsSocketPingIsReply is also tested on
 * hand-built ICMP messages.
 */
#include "os_cossocketping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_testenv.h"

namespace {

// Exit code the child uses when no namespace can be made; the parent turns it into a skipped test.
constexpr int PINGTEST_SKIP = 77;

bool PingTestWrite(const char *a_szPath, const char *a_szValue)
{
    int lFd = open(a_szPath, O_WRONLY | O_CLOEXEC);
    if (lFd < 0) {
        return false;
    }
    // True only when the whole value went out in one write.
    bool blWritten = write(lFd, a_szValue, strlen(a_szValue)) == static_cast<ssize_t>(strlen(a_szValue));
    close(lFd);
    return blWritten;
}

// Who may open ICMP datagram sockets, and whether the stack answers
// echoes, in the test's own network namespace.
bool PingTestNamespace(const char *a_szGroups, const char *a_szIgnore)
{
    return PingTestWrite("/proc/sys/net/ipv4/ping_group_range", a_szGroups) &&
           PingTestWrite("/proc/sys/net/ipv4/icmp_echo_ignore_all", a_szIgnore);
}

bool PingTestDropRawCapability()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct adata[2] = {};
    if (syscall(SYS_capget, &header, adata) != 0) {
        return false;
    }
    // Clears CAP_NET_RAW from the effective set in the first data word, which covers capabilities
    // 0 to 31; the permitted set is left as it was.
    adata[0].effective &= ~(1u << CAP_NET_RAW);
    return syscall(SYS_capset, &header, adata) == 0;
}

class PingTest : public OsTestServicesEnv {
protected:
    // Runs a_fn in a child in a network namespace of its own with its
    // loopback up; the child's answer, or a skip when no namespace can be
    // made.
    int InNamespace(const std::function<int()> &a_fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (!OsTestOwnNetwork()) {
                _exit(PINGTEST_SKIP);
            }
            _exit(a_fn());
        }
        int lStatus = 0;
        waitpid(pid, &lStatus, 0);
        // A child killed by a signal reports 128 plus the signal number, so it can be mistaken
        // neither for success nor for a skip.
        return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
    }
};

} // namespace

TEST_F(PingTest, AnswersAndSilenceOnLoopback)
{
    int lResult = InNamespace([] {
        int lFailed = 0;
        // "0 2147483647" lets every group open ICMP datagram sockets, and echo-ignore 0 makes the
        // stack answer; bit 1 marks any failed setup write.
        lFailed |= !PingTestNamespace("0 2147483647", "0") ? 1 : 0;
        lFailed |= OsSocketPing("127.0.0.1", 1, 1000) != OS_STS_SUCCESS ? 2 : 0;
        lFailed |= OsSocketPing("127.0.0.1", 0, 1000) != OS_STS_TIMEOUT ? 4 : 0;
        lFailed |= !PingTestNamespace("0 2147483647", "1") ? 1 : 0;
        // With echoes ignored, both pings wait 250 ms and end in a timeout.
        lFailed |= OsSocketPing("127.0.0.1", 2, 250) != OS_STS_TIMEOUT ? 8 : 0;
        // A .invalid name never resolves, which must give a failure rather than a timeout.
        lFailed |= OsSocketPing("no-such-host.invalid", 1, 100) != OS_STS_FAIL ? 16 : 0;
        return lFailed;
    });
    if (lResult == PINGTEST_SKIP) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(0, lResult);
    EXPECT_NE("", LogLine("ping failed: <127.0.0.1>"));
}

TEST_F(PingTest, RawSocketCountsOnlyTheReply)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a raw socket needs root";
    }
    int lResult = InNamespace([] {
        int lFailed = 0;
        // "1 0" is an empty group range, so no datagram socket may be opened and the ping has to
        // use a raw socket, which needs root.
        lFailed |= !PingTestNamespace("1 0", "0") ? 1 : 0;
        lFailed |= OsSocketPing("127.0.0.1", 1, 1000) != OS_STS_SUCCESS ? 2 : 0;
        // The raw socket sees its own request on loopback: no answer.
        lFailed |= !PingTestNamespace("1 0", "1") ? 1 : 0;
        lFailed |= OsSocketPing("127.0.0.1", 1, 300) != OS_STS_TIMEOUT ? 4 : 0;
        lFailed |= !PingTestDropRawCapability() ? 1 : 0;
        // Without CAP_NET_RAW, and with the group range still empty, no socket can be opened, so
        // the ping fails and logs "socket failed...".
        lFailed |= OsSocketPing("127.0.0.1", 1, 300) != OS_STS_FAIL ? 8 : 0;
        return lFailed;
    });
    if (lResult == PINGTEST_SKIP) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(0, lResult);
    EXPECT_NE("", LogLine("socket failed..."));
}

TEST(PingReplyTest, OnlyOurEchoReplyMatches)
{
    // Bytes 0 and 1 are the ICMP type and code, 4–5 the identifier and 6–7 the sequence, matched
    // against 0x1234 and 0x0007. A wrong identifier is rejected only when blCheckId is set. An
    // echo request (type 8), a type 3 message, a 7-byte message and an empty one never match.
    struct {
        std::vector<uint8_t> vu8Message;
        bool blCheckId;
        bool blReply;
    } aCases[] = {
        {{0, 0, 0, 0, 0x34, 0x12, 0x07, 0x00}, true, true},
        {{0, 0, 0, 0, 0x35, 0x12, 0x07, 0x00}, true, false},
        {{0, 0, 0, 0, 0x35, 0x12, 0x07, 0x00}, false, true},
        {{0, 0, 0, 0, 0x34, 0x12, 0x08, 0x00}, true, false},
        {{8, 0, 0, 0, 0x34, 0x12, 0x07, 0x00}, true, false},
        {{3, 1, 0, 0, 0x34, 0x12, 0x07, 0x00}, true, false},
        {{0, 0, 0, 0, 0x34, 0x12, 0x07}, true, false},
        {{}, false, false},
    };
    for (const auto &acase : aCases) {
        EXPECT_EQ(acase.blReply, OsSocketPingIsReply(acase.vu8Message.data(), acase.vu8Message.size(), 0x0007,
                                                     0x1234, acase.blCheckId))
            << acase.vu8Message.size();
    }
}
