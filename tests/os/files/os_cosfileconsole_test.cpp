/*
 * Tests how COsFile prints text carrying ANSI colour sequences and how it prompts for answers,
 * with each standard stream redirected for one test into a pipe or a pseudo-terminal.
 * FileConsoleStream swaps a stream's descriptor and routes the console's attribute changes into
 * one shared vector. FileConsoleDrain collects what arrived, and FileConsolePipe and
 * FileConsoleTerminal own the descriptors behind a FileConsoleStream. One table drives both print
 * tests: each case gives the input, the bytes expected without a terminal, the attribute values
 * recorded, and the bytes a terminal receives.
 */
#include "os_cosfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "os_testconsole.h"
#include "os_testenv.h"

namespace {

// A function-local static, so the hook and every test share one list; it is emptied only by
// FileConsoleStream's constructor.
std::vector<uint8_t> &FileConsoleChanges()
{
    static std::vector<uint8_t> s_au8Changes;
    return s_au8Changes;
}

// Installed as the console's attribute hook; appends each value it is handed, in call order.
void FileConsoleRecord(uint8_t a_u8Attribute)
{
    FileConsoleChanges().push_back(a_u8Attribute);
}

// Standard error or output (a_hStream) going into a_hFd for one test, with
// the console's attribute, its terminal decision and the recorded changes
// starting afresh.
class FileConsoleStream {
public:
    // dup keeps the stream's own descriptor so the destructor can put it back.
    FileConsoleStream(int a_hStream, int a_hFd) : m_hStream(a_hStream), m_hSaved(dup(a_hStream))
    {
        // Flushing every stdio buffer before dup2 keeps output written earlier from landing in the
        // new target.
        fflush(nullptr);
        dup2(a_hFd, a_hStream);
        OsPlatConsoleReset();
        FileConsoleChanges().clear();
        OsPlatConsoleSetAttributeHook(FileConsoleRecord);
    }
    ~FileConsoleStream()
    {
        // Flushing first lets buffered test output still reach the redirect target. Unhooking
        // before the restore means nothing later is recorded, and the last reset keeps the next
        // test from inheriting this one's terminal decision.
        fflush(nullptr);
        OsPlatConsoleSetAttributeHook(nullptr);
        dup2(m_hSaved, m_hStream);
        close(m_hSaved);
        OsPlatConsoleReset();
    }
    FileConsoleStream(const FileConsoleStream &) = delete;
    FileConsoleStream &operator=(const FileConsoleStream &) = delete;

private:
    int m_hStream;
    int m_hSaved;
};

// What arrived at a_hFd: read until a_sizetWanted bytes came or nothing
// more came within a_lWaitMs (a pipe has all of it at once, a terminal
// hands it on a moment later).
std::string FileConsoleDrain(int a_hFd, size_t a_sizetWanted, int a_lWaitMs)
{
    std::string szData;
    char achBuffer[4096];
    // Stops once enough bytes came, when poll times out or fails, or when read returns end of file
    // or an error; a wanted size of 0 returns an empty string without polling.
    while (szData.size() < a_sizetWanted) {
        pollfd pollfdIn = {a_hFd, POLLIN, 0};
        if (poll(&pollfdIn, 1, a_lWaitMs) <= 0) {
            break;
        }
        ssize_t sRead = read(a_hFd, achBuffer, sizeof(achBuffer));
        if (sRead <= 0) {
            break;
        }
        szData.append(achBuffer, static_cast<size_t>(sRead));
    }
    return szData;
}

// A pipe that takes one standard stream for the test.
class FileConsolePipe {
public:
    explicit FileConsolePipe(int a_hStream)
    {
        // O_CLOEXEC keeps both ends from passing to any program started through exec.
        EXPECT_EQ(pipe2(m_ahPipe, O_CLOEXEC), 0);
        m_pstream = std::make_unique<FileConsoleStream>(a_hStream, m_ahPipe[1]);
    }
    ~FileConsolePipe()
    {
        // The stream is restored first, so its final flush goes into the pipe while both ends are
        // still open.
        m_pstream.reset();
        close(m_ahPipe[0]);
        close(m_ahPipe[1]);
    }
    FileConsolePipe(const FileConsolePipe &) = delete;
    FileConsolePipe &operator=(const FileConsolePipe &) = delete;

    // A wait of 0 never blocks, because the write end stays open and never reports end of file;
    // Read(1) on an unused stream returns an empty string at once.
    std::string Read(size_t a_sizetWanted) { return FileConsoleDrain(m_ahPipe[0], a_sizetWanted, 0); }

private:
    int m_ahPipe[2] = {-1, -1};
    std::unique_ptr<FileConsoleStream> m_pstream;
};

// Standard error on a pseudo-terminal; skipped where none can be had.
class FileConsoleTerminal : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal.
        m_hMaster = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_hMaster < 0 || grantpt(m_hMaster) != 0 || unlockpt(m_hMaster) != 0) {
            GTEST_SKIP() << "no pseudo-terminal available";
        }
        m_hSlave = open(ptsname(m_hMaster), O_RDWR | O_NOCTTY);
        ASSERT_GE(m_hSlave, 0);
        // Only standard error moves to the slave; Read takes from the master and waits up to 5
        // seconds each time.
        m_pstream = std::make_unique<FileConsoleStream>(STDERR_FILENO, m_hSlave);
    }
    void TearDown() override
    {
        m_pstream.reset();
        // A descriptor still at -1 after a skipped or failed SetUp is not closed.
        for (int hFd : {m_hSlave, m_hMaster}) {
            if (hFd >= 0) {
                close(hFd);
            }
        }
        OsTestEnv::TearDown();
    }
    std::string Read(size_t a_sizetWanted) { return FileConsoleDrain(m_hMaster, a_sizetWanted, 5000); }

private:
    int m_hMaster = -1;
    int m_hSlave = -1;
    std::unique_ptr<FileConsoleStream> m_pstream;
};

// pszText is what gets printed; au8Changes lists, in order, the attribute values the hook must
// record, and only the plain test checks them.
struct FileConsoleCase {
    const char *pszText;
    const char *pszPlain;          // standard error when it is no terminal
    std::vector<uint8_t> au8Changes;
    const char *pszTerminal;       // standard error on a terminal
};

// An unknown sequence such as ESC[5m loses only its ESC in both outputs. On a terminal, 30 comes
// out as 90, a 1 after blue as 94, and a 1 on its own as 97; other sequences pass through as
// written.
const FileConsoleCase s_afileconsolecase[] = {
    {"plain text", "plain text", {}, "plain text"},
    {"\033[31mError\033[0mdone", "Errordone", {0x04, 0x07}, "\033[31mError\033[0mdone"},
    {"\033[5mblink", "[5mblink", {}, "[5mblink"},
    // Only what follows an ESC is a sequence.
    {"[31mstart\033[32m", "[31mstart", {0x02}, "[31mstart\033[32m"},
    {"\033[30mgrey", "grey", {0x08}, "\033[90mgrey"},
    {"\033[34mblue\033[1mbright", "bluebright", {0x01, 0x09}, "\033[34mblue\033[94mbright"},
    // Intensity is set, never added: twice bright stays white on black.
    {"\033[1m\033[1mx", "x", {0x0F, 0x0F}, "\033[97mx"},
    // A background keeps the foreground and the other way round.
    {"\033[44mA\033[33mB\033[46mC", "ABC", {0x17, 0x16, 0x36}, "\033[44mA\033[33mB\033[46mC"},
    {"\033[41m\033[42m\033[43m\033[45m", "", {0x47, 0x27, 0x67, 0x57}, "\033[41m\033[42m\033[43m\033[45m"},
    {"\033[35m\033[36m\033[37m\033[32m", "", {0x05, 0x03, 0x07, 0x02}, "\033[35m\033[36m\033[37m\033[32m"},
};

TEST(FileConsolePrint, WithoutATerminalOnlyTheTextIsWritten)
{
    COsFile osfile;
    for (const FileConsoleCase &testcase : s_afileconsolecase) {
        // A new pipe for each case gives that case an empty change list and a fresh terminal
        // decision.
        FileConsolePipe pipeStderr(STDERR_FILENO);
        osfile.ConsolePrint(testcase.pszText);
        EXPECT_EQ(pipeStderr.Read(strlen(testcase.pszPlain)), testcase.pszPlain) << testcase.pszText;
        EXPECT_EQ(FileConsoleChanges(), testcase.au8Changes) << testcase.pszText;
    }
}

TEST_F(FileConsoleTerminal, ATerminalGetsWhatEachSequenceChanged)
{
    COsFile osfile;
    for (const FileConsoleCase &testcase : s_afileconsolecase) {
        // The stream stays the same across cases, so this reset keeps one case's attribute from
        // altering what the next case sends.
        OsPlatConsoleReset();
        osfile.ConsolePrint(testcase.pszText);
        EXPECT_EQ(Read(strlen(testcase.pszTerminal)), testcase.pszTerminal) << testcase.pszText;
    }
}

TEST(FileConsolePrint, ALongTextIsCutAtACharacterBoundary)
{
    COsFile osfile;
    FileConsolePipe pipeStderr(STDERR_FILENO);
    std::string szText;
    // 4,500 two-byte characters make 9,000 bytes, but output stops at 8,190 bytes, the end of the
    // 4,095th character.
    for (int lChar = 0; lChar < 4500; ++lChar) {
        szText += "\xC3\xA9";
    }
    osfile.ConsolePrint(szText.c_str());
    EXPECT_EQ(pipeStderr.Read(szText.size()), szText.substr(0, 8190)) << "8,191 bytes would split a character";
}

// Prompts with standard input from a pipe.
class FileConsolePrompt : public OsTestEnv {};

TEST_F(FileConsolePrompt, APrefixColoursTheQuestionOnStandardError)
{
    PipedStdin stdinPiped("yes\n");
    FileConsolePipe pipeStdout(STDOUT_FILENO);
    FileConsolePipe pipeStderr(STDERR_FILENO);
    COsFile osfile;
    char szAnswer[16];
    // Filling the buffer with 'x' shows that the bytes after the answer are zeroed and not left as
    // they were.
    memset(szAnswer, 'x', sizeof(szAnswer));
    EXPECT_EQ(osfile.ConsolePrompt("\033[32m", "Go on?", szAnswer, sizeof(szAnswer)), szAnswer);
    EXPECT_EQ(std::string(szAnswer, sizeof(szAnswer)), std::string("yes\n") + std::string(12, '\0'));
    EXPECT_EQ(pipeStderr.Read(7), "Go on? ");
    // The prefix's attribute is set before the question and restored after it, and a space is
    // added; standard output stays empty.
    EXPECT_EQ(FileConsoleChanges(), (std::vector<uint8_t>{0x02, 0x07}));
    EXPECT_EQ(pipeStdout.Read(1), "");
}

TEST_F(FileConsolePrompt, WithoutAPrefixTheQuestionGoesToStandardOutput)
{
    PipedStdin stdinPiped("no\n");
    FileConsolePipe pipeStdout(STDOUT_FILENO);
    FileConsolePipe pipeStderr(STDERR_FILENO);
    COsFile osfile;
    char szAnswer[16];
    // Without a prefix the question goes to standard output as given, with no space added.
    EXPECT_EQ(osfile.ConsolePrompt("", "Sure? ", szAnswer, sizeof(szAnswer)), szAnswer);
    EXPECT_STREQ(szAnswer, "no\n");
    EXPECT_EQ(pipeStdout.Read(6), "Sure? ");
    EXPECT_EQ(pipeStderr.Read(1), "");
}

TEST_F(FileConsolePrompt, AnswersTakeAtMostTheSizeLessTwo)
{
    PipedStdin stdinPiped("abcdefgh\nz\n");
    FileConsolePipe pipeStdout(STDOUT_FILENO);
    COsFile osfile;
    char szAnswer[16];
    // Too small a buffer reads nothing.
    EXPECT_EQ(osfile.ConsolePrompt("", "", nullptr, 16), nullptr);
    EXPECT_EQ(osfile.ConsolePrompt("", "", szAnswer, 2), nullptr);
    // A size of 6 takes 4 characters and size 3 takes 1; the rest of the line stays for the next
    // call.
    EXPECT_EQ(osfile.ConsolePrompt("", "", szAnswer, 6), szAnswer);
    EXPECT_STREQ(szAnswer, "abcd");
    EXPECT_EQ(osfile.ConsolePrompt("", "", szAnswer, 3), szAnswer);
    EXPECT_STREQ(szAnswer, "e");
    EXPECT_EQ(osfile.ConsolePrompt("", "", szAnswer, sizeof(szAnswer)), szAnswer);
    EXPECT_STREQ(szAnswer, "fgh\n");
    EXPECT_EQ(osfile.ConsolePrompt("", "", szAnswer, sizeof(szAnswer)), szAnswer);
    EXPECT_STREQ(szAnswer, "z\n");
    // Both lines are used up, so at end of input the prompt returns nullptr.
    EXPECT_EQ(osfile.ConsolePrompt("", "", szAnswer, sizeof(szAnswer)), nullptr);
}

TEST_F(FileConsoleTerminal, ALongQuestionKeepsItsReset)
{
    PipedStdin stdinPiped("y\n");
    COsFile osfile;
    const std::string szQuestion(200, 'q');
    char szAnswer[8];
    // Even a 200-character question ends with the reset sequence and then the space.
    EXPECT_EQ(osfile.ConsolePrompt("\033[31m", szQuestion.c_str(), szAnswer, sizeof(szAnswer)), szAnswer);
    const std::string szExpected = "\033[31m" + szQuestion + "\033[0m ";
    EXPECT_EQ(Read(szExpected.size()), szExpected);
}

// Standard input on a pseudo-terminal.
class FileConsoleKeys : public OsTestTerminal {};

TEST_F(FileConsoleKeys, ThePromptTakesKeysThatWereLookedAtFirst)
{
    FileConsolePipe pipeStdout(STDOUT_FILENO);
    // The first two keys are pending and seen before the prompt starts, yet the answer must still
    // begin with them.
    Type("ab");
    EXPECT_EQ(WaitForPending(2), "ab");
    Type("c\n");
    COsFile osfile;
    char szAnswer[16];
    EXPECT_EQ(osfile.ConsolePrompt("", "? ", szAnswer, sizeof(szAnswer)), szAnswer);
    EXPECT_STREQ(szAnswer, "abc\n");
}

} // namespace
