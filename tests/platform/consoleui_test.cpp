/*
 * Tests COsPlatUiConsole, which writes "#UI" records to standard error and reads answers line by
 * line from standard input, as well as the recording fake COsPlatUiFake and the
 * OsPlatUiSet/OsPlatUiGet swap. RunConsole pipes a string in as input, captures standard error for
 * one call, then calls OsPlatConsoleReset before returning the text. Each record is one line, with
 * message text following as lines indented by two spaces. A line break inside a caption, path or
 * filter is escaped, as are other control characters in any field, so no field can start a record
 * line.
 */
#include "consoleui.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "os_testconsole.h"
#include "os_testenv.h"

namespace {

// The console's output for one call, with standard input fed from a_szInput.
template <typename Call>
std::string RunConsole(const std::string &a_szInput, Call a_call)
{
    PipedStdin stdinPiped(a_szInput);
    testing::internal::CaptureStderr();
    a_call();
    std::string szOut = testing::internal::GetCapturedStderr();
    OsPlatConsoleReset();
    return szOut;
}

class ConsoleUiTest : public OsTestEnv {
protected:
    COsPlatUiConsole m_osplatuiconsole;
};

} // namespace

// An OK box prints its flags as two hex digits, here 0x10, and splits the text into indented
// lines, with the blank line becoming "  ". It answers IDOK (1) without reading the pending "y".
TEST_F(ConsoleUiTest, OkBoxPrintsIdTypeCaptionAndIndentedTextWithoutReading)
{
    int32_t lResult = 0;
    std::string szOut = RunConsole("y\n", [&] {
        lResult = m_osplatuiconsole.MessageBox(138, "Download failed\n\nRefer", "Title", OS_PLAT_MB_ICONERROR);
    });
    EXPECT_EQ(lResult, OS_PLAT_IDOK);
    EXPECT_EQ(szOut, "#UI BOX id=138 type=0x10 caption=Title\n"
                     "  Download failed\n  \n  Refer\n"
                     "#UI ANSWER id=138 result=1\n");
}

TEST_F(ConsoleUiTest, YesNoBoxReadsOneLineAndEndOfInputAnswersNo)
{
    struct Case {
        const char *szInput;
        int32_t lExpected;
    };
    // Only y or yes, in any case, with LF, CR LF or no line end at all, answers yes. An empty
    // line, any other word, or end of input answers no.
    const Case acase[] = {{"y\n", OS_PLAT_IDYES}, {"YES\r\n", OS_PLAT_IDYES}, {"yes", OS_PLAT_IDYES},
                          {"n\n", OS_PLAT_IDNO},  {"\n", OS_PLAT_IDNO},       {"yep\n", OS_PLAT_IDNO},
                          {"", OS_PLAT_IDNO}};
    for (const Case &c : acase) {
        int32_t lResult = 0;
        std::string szOut = RunConsole(c.szInput, [&] {
            lResult = m_osplatuiconsole.MessageBox(139, "Sure?", "T", OS_PLAT_MB_ICONQUESTION | OS_PLAT_MB_YESNO);
        });
        EXPECT_EQ(lResult, c.lExpected) << c.szInput;
        EXPECT_EQ(szOut, "#UI BOX id=139 type=0x24 caption=T\n  Sure?\n#UI ASK yes/no\n#UI ANSWER id=139 result=" +
                             std::to_string(c.lExpected) + "\n")
            << c.szInput;
    }
}

// WaitCursor writes nothing; only the show and hide calls produce records.
TEST_F(ConsoleUiTest, WaitDialogLines)
{
    std::string szOut = RunConsole("", [&] {
        m_osplatuiconsole.WaitDialogShow(134, "Caption", "Connecting.\nPlease wait...");
        m_osplatuiconsole.WaitCursor(true);
        m_osplatuiconsole.WaitDialogHide();
    });
    EXPECT_EQ(szOut, "#UI WAIT id=134 caption=Caption\n  Connecting.\n  Please wait...\n#UI WAIT hide\n");
}

// A name that does not exist gets a "missing" record and a second prompt. The existing relative
// name is answered as its absolute PathOf path.
TEST_F(ConsoleUiTest, FileOpenMakesTheAnswerAbsoluteAndAsksAgainForAMissingFile)
{
    OsTestWriteFile(PathOf("p_1.fwpkg"), "x");
    char szPath[512];
    int32_t lResult = 0;
    std::string szOut = RunConsole("missing.fwpkg\np_1.fwpkg\n", [&] {
        lResult = m_osplatuiconsole.FileOpen("/init/*.fwpkg", "(*.fwpkg)|*.fwpkg|", szPath, sizeof(szPath));
    });
    EXPECT_EQ(lResult, OS_PLAT_IDOK);
    EXPECT_EQ(std::string(szPath), PathOf("p_1.fwpkg"));
    EXPECT_EQ(szOut, "#UI FILEOPEN initial=/init/*.fwpkg filter=(*.fwpkg)|*.fwpkg|\n#UI ASK path\n"
                     "#UI FILE missing path=missing.fwpkg\n#UI ASK path\n#UI FILE result=1 path=" +
                         PathOf("p_1.fwpkg") + "\n");
}

// In fields, a line break becomes \n, and tab, CR and backslash become \t, \r and \\. Other
// control bytes and DEL become \x with two upper-case hex digits. Inside message text a real LF
// still starts a new indented line, which is why \r appears escaped just before that break.
TEST_F(ConsoleUiTest, ControlCharactersInFieldsAndTextsAreEscapedSoNoNameStartsARecord)
{
    const char szForged[] = "a\n#UI BOX id=137 type=0x00 caption=x";
    std::string szOut = RunConsole("", [&] {
        m_osplatuiconsole.MessageBox(138, "one\ttab\r\nback\\slash\x01\x7f", szForged, OS_PLAT_MB_OK);
        m_osplatuiconsole.WaitDialogShow(134, szForged, "");
        char szPath[64];
        m_osplatuiconsole.FileOpen(szForged, "f\x1b", szPath, sizeof(szPath));
    });
    EXPECT_EQ(szOut, "#UI BOX id=138 type=0x00 caption=a\\n#UI BOX id=137 type=0x00 caption=x\n"
                     "  one\\ttab\\r\n  back\\\\slash\\x01\\x7F\n"
                     "#UI ANSWER id=138 result=1\n"
                     "#UI WAIT id=134 caption=a\\n#UI BOX id=137 type=0x00 caption=x\n  \n"
                     "#UI FILEOPEN initial=a\\n#UI BOX id=137 type=0x00 caption=x filter=f\\x1B\n"
                     "#UI ASK path\n#UI FILE result=2\n");
}

// An empty line, end of input, or a missing name followed by end of input each cancel with
// IDCANCEL (result=2) and empty the path buffer.
TEST_F(ConsoleUiTest, FileOpenCancelsOnAnEmptyLineOrEndOfInput)
{
    for (const char *pszInput : {"\n", "", "missing\n"}) {
        char szPath[512] = "old";
        int32_t lResult = 0;
        std::string szOut =
            RunConsole(pszInput, [&] { lResult = m_osplatuiconsole.FileOpen("i", "f", szPath, sizeof(szPath)); });
        EXPECT_EQ(lResult, OS_PLAT_IDCANCEL) << pszInput;
        EXPECT_STREQ(szPath, "");
        EXPECT_NE(szOut.find("#UI FILE result=2\n"), std::string::npos) << pszInput;
    }
}

// The 4096-character line is reported as missing under its first 4095 characters only. Its tail
// "p", which names a file that exists, is dropped with the line rather than read as a new answer,
// so the empty line that follows cancels.
TEST_F(ConsoleUiTest, AnOverlongAnswerLineIsDroppedWholeNeverReadAsTheNextAnswer)
{
    OsTestWriteFile(PathOf("p"), "x");
    std::string szLong(4095, '/');
    char szPath[512] = "old";
    int32_t lResult = 0;
    std::string szOut = RunConsole(szLong + "p\n\n", [&] {
        lResult = m_osplatuiconsole.FileOpen("i", "f", szPath, sizeof(szPath));
    });
    EXPECT_EQ(lResult, OS_PLAT_IDCANCEL);
    EXPECT_STREQ(szPath, "");
    EXPECT_NE(szOut.find("#UI FILE missing path=" + szLong + "\n#UI ASK path\n#UI FILE result=2\n"),
              std::string::npos);

    int32_t alResult[2] = {};
    RunConsole(std::string(4095, 'x') + "y\nn\n", [&] {
        for (int32_t &lAnswer : alResult) {
            lAnswer = m_osplatuiconsole.MessageBox(139, "Sure?", "T", OS_PLAT_MB_YESNO);
        }
    });
    // The overlong line's trailing 'y' is dropped too, so the first box answers no, and the second
    // box reads "n".
    EXPECT_EQ(alResult[0], OS_PLAT_IDNO);
    EXPECT_EQ(alResult[1], OS_PLAT_IDNO);
}

// The single queued answer goes to the first yes/no box; the second finds the queue empty and gets
// IDNO. The OK box gets IDOK and consumes nothing. FileOpen likewise takes the one queued path and
// then cancels. All five calls are recorded in order.
TEST(ConsoleUiFake, RecordsCallsAndAnswersFromItsQueues)
{
    COsPlatUiFake osplatuifake;
    osplatuifake.QueueAnswer(OS_PLAT_IDYES);
    osplatuifake.QueuePath("/a/b.fwpkg");
    char szPath[64];
    EXPECT_EQ(osplatuifake.MessageBox(139, "t", "c", OS_PLAT_MB_ICONQUESTION | OS_PLAT_MB_YESNO), OS_PLAT_IDYES);
    EXPECT_EQ(osplatuifake.MessageBox(139, "t", "c", OS_PLAT_MB_ICONQUESTION | OS_PLAT_MB_YESNO), OS_PLAT_IDNO);
    EXPECT_EQ(osplatuifake.MessageBox(137, "t", "c", OS_PLAT_MB_OK), OS_PLAT_IDOK);
    EXPECT_EQ(osplatuifake.FileOpen("i", "f", szPath, sizeof(szPath)), OS_PLAT_IDOK);
    EXPECT_STREQ(szPath, "/a/b.fwpkg");
    EXPECT_EQ(osplatuifake.FileOpen("i", "f", szPath, sizeof(szPath)), OS_PLAT_IDCANCEL);
    std::vector<OsPlatUiRecord> vecRecords = osplatuifake.Records();
    ASSERT_EQ(vecRecords.size(), 5u);
    EXPECT_EQ(vecRecords[0].lResult, OS_PLAT_IDYES);
    EXPECT_EQ(vecRecords[2].u32StringId, 137u);
    EXPECT_EQ(vecRecords[3].szKind, "fileopen");
}

// Four threads each make 100 calls, and all 400 must appear in the records, with none lost.
TEST(ConsoleUiFake, IsSafeFromSeveralThreads)
{
    COsPlatUiFake osplatuifake;
    std::vector<std::thread> vecThreads;
    for (int lThread = 0; lThread < 4; ++lThread) {
        vecThreads.emplace_back([&] {
            for (int lCall = 0; lCall < 100; ++lCall) {
                osplatuifake.WaitDialogShow(136, "c", "t");
            }
        });
    }
    for (std::thread &thread : vecThreads) {
        thread.join();
    }
    EXPECT_EQ(osplatuifake.Records().size(), 400u);
}

// OsPlatUiSet returns the interface it replaces. Setting nullptr gives back the fake and puts back
// the interface that was current before the fake was set.
TEST(ConsoleUi, SetAndGetSwapTheInterface)
{
    COsPlatUiFake osplatuifake;
    COsPlatUi *posplatuiConsole = OsPlatUiSet(&osplatuifake);
    EXPECT_EQ(OsPlatUiGet(), &osplatuifake);
    EXPECT_EQ(OsPlatUiSet(nullptr), &osplatuifake);
    EXPECT_EQ(OsPlatUiGet(), posplatuiConsole);
}
