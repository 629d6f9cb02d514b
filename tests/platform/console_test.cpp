/*
 * Tests console line reading, peeking and flushing, first with standard input replaced by a pipe
 * through PipedStdin and then with a pseudo-terminal through the ConsoleTerminal fixture. On the
 * terminal, Type feeds input and WaitForPending returns what is pending once the given count has
 * arrived, so peeks never race the typing.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "os_testconsole.h"

namespace {

// Fills the buffer with '#' so that a missing terminator would show. A negative length means end
// of input and reads as "<end>"; otherwise the byte at the returned length must be the terminator.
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
    PipedStdin stdinPiped("one\nlonger line\r\nlast");

    EXPECT_EQ(ReadLine(16), "one\n");
    // A 7-byte buffer takes 6 characters plus the terminator; the rest of the line stays for the
    // next read.
    EXPECT_EQ(ReadLine(7), "longer");
    EXPECT_EQ(ReadLine(16), " line\r\n");
    // A 1-byte buffer holds only the terminator and consumes nothing, so "last" is still read
    // whole by the following call.
    EXPECT_EQ(ReadLine(1), "");
    EXPECT_EQ(ReadLine(16), "last");
    // End of input keeps answering -1 on repeated reads.
    EXPECT_EQ(ReadLine(16), "<end>");
    EXPECT_EQ(ReadLine(16), "<end>");
}

TEST(ConsolePipe, PeekRefusesWhatIsNoTerminal)
{
    PipedStdin stdinPiped("x\n");

    char achPending[8];
    // A pipe is refused with -1, and the refusal leaves the piped line intact for the read that
    // follows.
    EXPECT_EQ(OsPlatConsolePeek(achPending, sizeof(achPending)), -1);
    EXPECT_EQ(ReadLine(8), "x\n");
}

// A pseudo-terminal without echo as standard input.
class ConsoleTerminal : public OsTestTerminal {};

TEST_F(ConsoleTerminal, PeekSeesAnUnfinishedLineAndLeavesTheModeAlone)
{
    termios termiosBefore;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &termiosBefore), 0);
    char achPending[8];
    EXPECT_EQ(OsPlatConsolePeek(achPending, sizeof(achPending)), 0);

    Type("ab");
    EXPECT_EQ(WaitForPending(2), "ab");
    // A 1-byte target receives only the first pending character and the count 1.
    EXPECT_EQ(OsPlatConsolePeek(achPending, 1), 1);
    EXPECT_EQ(achPending[0], 'a');

    termios termiosAfter;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &termiosAfter), 0);
    // The peek must leave the terminal's local modes and VMIN as it found them.
    EXPECT_EQ(termiosAfter.c_lflag, termiosBefore.c_lflag);
    EXPECT_EQ(termiosAfter.c_cc[VMIN], termiosBefore.c_cc[VMIN]);

    Type("c\n");
    // Peeked characters are not consumed; they stay part of the line that is finally read.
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
