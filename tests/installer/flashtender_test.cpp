/*
 * Tests the firmware installer application: command-line splitting and option parsing, message
 * boxes, package selection and the failure paths of startup and of the download worker. The
 * fixture swaps a recording UI fake in through OsPlatUiSet in SetUp and restores the previous UI
 * in TearDown, so each test checks the sequence of UI calls recorded. Tests that need a fresh fake
 * per case install a local one and reinstall the fixture's fake before returning, so the installed
 * UI never points at a destroyed local.
 */
#include "flashtender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "consoleui.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testenv.h"

namespace {

// The application with the recording user interface, English texts, and
// the test's folder as the current directory.
class FlashTenderAppTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // Forces the C locale so that resolved message texts compare against the English strings
        // below.
        setenv("LC_ALL", "C", 1);
        m_posplatuiOld = OsPlatUiSet(&m_osplatuifake);
    }
    void TearDown() override
    {
        OsPlatUiSet(m_posplatuiOld);
        OsTestEnv::TearDown();
    }

    // Flattens each record to its kind, plus ":" and the string id when the id is nonzero; for
    // example, a box for id 138 becomes "box:138" and a cursor change stays "cursor-off".
    std::vector<std::string> Kinds()
    {
        std::vector<std::string> vecKinds;
        for (const OsPlatUiRecord &osplatuirecord : m_osplatuifake.Records()) {
            vecKinds.push_back(osplatuirecord.szKind + (osplatuirecord.u32StringId != 0
                                                            ? ":" + std::to_string(osplatuirecord.u32StringId)
                                                            : ""));
        }
        return vecKinds;
    }

    COsPlatUiFake m_osplatuifake;
    COsPlatUi *m_posplatuiOld = nullptr;
};

} // namespace

TEST(CommandLine, SplitsAtEverySpace)
{
    // Splitting happens at each single space, so two spaces give an empty argument and empty input
    // gives one empty string; tabs and quotes do not separate, and JoinArguments skips argv[0] and
    // rejoins with single spaces.
    EXPECT_EQ(SplitCommandLine("-s  -r"), (std::vector<std::string>{"-s", "", "-r"}));
    EXPECT_EQ(SplitCommandLine(""), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitCommandLine("\"-s\"\t-r"), (std::vector<std::string>{"\"-s\"\t-r"}));
    const char *apszArgv[] = {"flashtender", "-s", "", "-r"};
    EXPECT_EQ(JoinArguments(4, apszArgv), "-s  -r");
}

TEST_F(FlashTenderAppTest, ParseOptionsMatchesWholeWordsExactly)
{
    struct Case {
        const char *szCommandLine;
        uint8_t blSilent;
        uint8_t blReboot;
    };
    // Matching is by whole word and case-sensitive: "-S" and "--SILENT" set nothing, "-s\t-r" is
    // one word, "-rs" is not read as two flags, and unknown words such as "x" are skipped without
    // blocking later ones.
    const Case acase[] = {
        {"", 0, 0},          {"-s", 1, 0},         {"//s", 1, 0},       {"--silent", 1, 0},
        {"-r", 0, 1},        {"//r", 0, 1},        {"--reboot", 0, 1},  {"-s  -r", 1, 1},
        {"-S --SILENT /s", 0, 0}, {"-s\t-r", 0, 0}, {"\"-s\"", 0, 0},  {"x -r y", 0, 1},
        {"-rs", 0, 0},       {"--reboot  //s", 1, 1},
    };
    for (const Case &c : acase) {
        CFlashTenderApp flashtenderapp;
        flashtenderapp.SetCommandLine(c.szCommandLine);
        flashtenderapp.ParseOptions();
        EXPECT_EQ(flashtenderapp.m_blSilent, c.blSilent) << c.szCommandLine;
        EXPECT_EQ(flashtenderapp.m_blReboot, c.blReboot) << c.szCommandLine;
        // Parsing sets only the two flags; the exit code and mode keep their starting values in
        // every case.
        EXPECT_EQ(flashtenderapp.m_lExitCode, -1);
        EXPECT_EQ(flashtenderapp.m_u8Mode, 1);
    }
}

TEST_F(FlashTenderAppTest, ShowMessageShowsNothingWhenSilent)
{
    CFlashTenderApp flashtenderapp;
    strcpy(flashtenderapp.m_szTitle, "Title");
    // With no queued answer, the fake gives IDOK for the box.
    EXPECT_EQ(flashtenderapp.ShowMessage(138, OS_PLAT_MB_ICONERROR), OS_PLAT_IDOK);
    flashtenderapp.m_blSilent = 1;
    // When silent, the call returns 0 and records nothing, so only the first call's cursor change
    // and box appear.
    EXPECT_EQ(flashtenderapp.ShowMessage(137, OS_PLAT_MB_OK), 0);
    std::vector<OsPlatUiRecord> vecRecords = m_osplatuifake.Records();
    ASSERT_EQ(Kinds(), (std::vector<std::string>{"cursor-off", "box:138"}));
    EXPECT_EQ(vecRecords[1].u32Type, OS_PLAT_MB_ICONERROR);
    EXPECT_EQ(vecRecords[1].szCaption, "Title");
    EXPECT_EQ(vecRecords[1].szText, "Download failed\n\nRefer to the User's Guide for more information");
}

TEST_F(FlashTenderAppTest, OneFileIsConfirmedWithItsName)
{
    OsTestWriteFile(PathOf("x_1.fwpkg"), "package");
    struct Case {
        int32_t lAnswer;
        bool blResult;
        int32_t lExitCode;
    };
    // With exactly one package, a Yes/No box (id 139) naming it is shown; Yes returns true with
    // exit code -1, while No returns false and sets the exit code to -2. The model is the name
    // before "_", so "x_1.fwpkg" gives "x".
    for (const Case &c : {Case{OS_PLAT_IDYES, true, -1}, Case{OS_PLAT_IDNO, false, -2}}) {
        COsPlatUiFake osplatuifake;
        OsPlatUiSet(&osplatuifake);
        osplatuifake.QueueAnswer(c.lAnswer);
        CFlashTenderApp flashtenderapp;
        EXPECT_EQ(flashtenderapp.SelectPackage(), c.blResult);
        EXPECT_EQ(flashtenderapp.m_lExitCode, c.lExitCode);
        EXPECT_STREQ(flashtenderapp.m_szPackagePath, PathOf("x_1.fwpkg").c_str());
        EXPECT_STREQ(flashtenderapp.m_szModel, "x");
        std::vector<OsPlatUiRecord> vecRecords = osplatuifake.Records();
        ASSERT_EQ(vecRecords.size(), 2u);
        EXPECT_EQ(vecRecords[1].u32StringId, 139u);
        EXPECT_EQ(vecRecords[1].u32Type, OS_PLAT_MB_ICONQUESTION | OS_PLAT_MB_YESNO);
        EXPECT_EQ(vecRecords[1].szText, "Download Firmware: x_1.fwpkg \n\nAre you sure you want to continue?");
    }
    OsPlatUiSet(&m_osplatuifake);
}

// Silent runs still show the file dialog: with no match it offers the "*.fwpkg" pattern, and with
// two matches it offers one of them. Either may come first, and the extension match ignores case.
// No path is queued, so each call fails with the exit code left at -1.
TEST_F(FlashTenderAppTest, NoneOrSeveralFilesAskWithThePatternOrTheLastMatch)
{
    CFlashTenderApp flashtenderapp;
    flashtenderapp.m_blSilent = 1;
    EXPECT_FALSE(flashtenderapp.SelectPackage());
    OsTestWriteFile(PathOf("a_1.fwpkg"), "a");
    OsTestWriteFile(PathOf("B_2.FWPKG"), "b");
    EXPECT_FALSE(flashtenderapp.SelectPackage());
    std::vector<OsPlatUiRecord> vecRecords = m_osplatuifake.Records();
    ASSERT_EQ(Kinds(), (std::vector<std::string>{"fileopen", "fileopen"}));
    EXPECT_EQ(vecRecords[0].szText, PathOf("*.fwpkg"));
    EXPECT_TRUE(vecRecords[1].szText == PathOf("a_1.fwpkg") || vecRecords[1].szText == PathOf("B_2.FWPKG"));
    EXPECT_EQ(flashtenderapp.m_lExitCode, -1);
}

// A name without "_" is treated as OEM: the model is the whole file name with the dot turned into
// "_", and the title is changed to "Scanner Firmware".
TEST_F(FlashTenderAppTest, ChosenFileGivesPathNameAndOemModel)
{
    OsTestWriteFile(PathOf("t7300.fwpkg"), "a");
    OsTestWriteFile(PathOf("other_1.fwpkg"), "b");
    m_osplatuifake.QueuePath(PathOf("t7300.fwpkg"));
    CFlashTenderApp flashtenderapp;
    flashtenderapp.m_blSilent = 1;
    EXPECT_TRUE(flashtenderapp.SelectPackage());
    EXPECT_STREQ(flashtenderapp.m_szPackagePath, PathOf("t7300.fwpkg").c_str());
    EXPECT_STREQ(flashtenderapp.m_szModel, "t7300_fwpkg");
    EXPECT_EQ(flashtenderapp.m_blOem, 1);
    EXPECT_STREQ(flashtenderapp.m_szTitle, "Scanner Firmware");
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"fileopen"}));
}

TEST_F(FlashTenderAppTest, ChosenPathTooLongEndsWithTheFailureBox)
{
    for (size_t sizetLength : {size_t{259}, size_t{260}, size_t{400}}) {
        COsPlatUiFake osplatuifake;
        OsPlatUiSet(&osplatuifake);
        std::string szPath = PathOf("");
        // Pads with 'p' so the whole path, including the 8 characters of "_1.fwpkg", is exactly
        // sizetLength long.
        szPath += std::string(sizetLength - szPath.size() - 8, 'p') + "_1.fwpkg";
        osplatuifake.QueuePath(szPath);
        osplatuifake.QueueAnswer(OS_PLAT_IDYES);
        CFlashTenderApp flashtenderapp;
        // The limit is under 260 characters: 259 reaches the confirmation box 139, while 260 and
        // 400 end with failure box 138.
        EXPECT_EQ(flashtenderapp.SelectPackage(), sizetLength < 260) << sizetLength;
        std::vector<OsPlatUiRecord> vecRecords = osplatuifake.Records();
        ASSERT_EQ(vecRecords.back().szKind, "box") << sizetLength;
        EXPECT_EQ(vecRecords.back().u32StringId, sizetLength < 260 ? 139u : 138u) << sizetLength;
        EXPECT_EQ(flashtenderapp.m_lExitCode, -1);
    }
    OsPlatUiSet(&m_osplatuifake);
}

TEST_F(FlashTenderAppTest, RunWithoutAPackageEndsWithFailure)
{
    CFlashTenderApp flashtenderapp;
    flashtenderapp.SetCommandLine("-s");
    EXPECT_FALSE(flashtenderapp.InitInstance());
    EXPECT_EQ(flashtenderapp.ExitInstance(), -1);
    EXPECT_EQ(Kinds(), (std::vector<std::string>{"fileopen"}));
}

TEST_F(FlashTenderAppTest, ThreadProcWithoutItsArgumentsPostsNothing)
{
    EXPECT_EQ(DownloadThreadProc(nullptr), 0u);
}

TEST_F(FlashTenderAppTest, WorkerThatCannotStartEndsTheRunWithoutWaiting)
{
    CFlashTenderApp flashtenderapp;
    flashtenderapp.m_lExitCode = 0;
    // A thread object that already runs refuses a second start.
    static std::atomic<bool> s_blRelease;
    s_blRelease = false;
    COsThread osthread;
    ASSERT_EQ(osthread.Start(
                  "busy",
                  [](COsThread *) -> uint32_t {
                      while (!s_blRelease) {
                          OsSleep(1);
                      }
                      return 0;
                  },
                  nullptr),
              OS_STS_SUCCESS);
    // Starting the already running thread fails, so the run ends at once: the exit code set to 0
    // comes back as -1, and the test does not block.
    flashtenderapp.RunDownload(&osthread);
    EXPECT_EQ(flashtenderapp.ExitInstance(), -1);
    // Releases the busy thread so that the unbounded ThreadWait returns.
    s_blRelease = true;
    EXPECT_EQ(osthread.ThreadWait(-1), OS_STS_SUCCESS);
}
