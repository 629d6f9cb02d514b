/*
 * Checks the static profile (.ini) cache. ProfileOpen looks up a section and key. ProfileSetString
 * and ProfileDeleteKey edits are held in the cache until ProfileWrite saves them, and a ninth file
 * writes back the edited ones and empties the cache. The in-memory ProfileTextOpen and
 * ProfileTextSetString must answer as the file forms do, and ReadFileAll and ReadTextAll feed
 * const.ini rows to a configuration through an OsIniCfgTarget. An edited file is written with CR
 * LF line ends, no byte-order mark and only the blank lines the writer adds between blocks.
 * Several tests empty the cache mid-way to force a fresh read from disk.
 */
#include "os_cosini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <vector>

#include "os_testenv.h"
#include "os_testlogfile.h"

namespace {

class IniTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("ini.log"));
        // The cache is static, so emptying it here and in TearDown keeps one test's files from
        // reaching the next.
        OsIniTerminateStatic();
    }
    void TearDown() override
    {
        OsIniTerminateStatic();
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

    // The status and the value of one look-up.
    static std::pair<EOSSTS, std::string> Read(const std::string &a_szFile, const char *a_szSection,
                                               const char *a_szKey, size_t a_sizetValue = 8192)
    {
        // The look-up must write a terminator even when it fails: the failing cases expect an
        // empty value, not the 'x' fill.
        std::vector<char> achValue(a_sizetValue, 'x');
        EOSSTS eossts = ProfileOpen(a_szFile.c_str(), a_szSection, a_szKey, achValue.data(), achValue.size(), 1);
        return {eossts, std::string(achValue.data())};
    }

    // Sets the file's last-write time (seconds, nanoseconds), as two writes
    // within one clock tick could keep the same one.
    static void SetWriteTime(const std::string &a_szPath, time_t a_tSeconds, long a_lNanoseconds)
    {
        // UTIME_OMIT leaves the access time alone, and the write time is set to the nanosecond.
        struct timespec atimespec[2] = {{0, UTIME_OMIT}, {a_tSeconds, a_lNanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, a_szPath.c_str(), atimespec, 0), 0);
    }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

// One look-up case: a label for failure messages, the whole file text, the section and key asked
// for, and the status and value expected.
struct IniReadCase {
    const char *szName;
    std::string szFile;
    const char *szSection;
    const char *szKey;
    EOSSTS eossts;
    std::string szValue;
};

} // namespace

TEST_F(IniTest, LooksUpSectionsAndKeysAsWritten)
{
    const std::string szLong(6000, 'v');
    // Section and key names match in any case but otherwise byte for byte. Blanks on either side
    // are part of a name, so an indented "k" is not found, and only the first section of a name
    // counts. The value is everything after the first '=', trailing blanks included. "@n" names
    // the nth line of the section, comments counted, and that line must hold '='. Blank lines and
    // a byte-order mark are skipped, a lone CR is dropped, and a zero byte ends the text.
    const IniReadCase aCases[] = {
        {"header in another case", "[Main]\nroot=/x\n", "MAIN", "root", OS_STS_SUCCESS, "/x"},
        {"key in another case", "[MAIN]\nRoot=C:\\x\n", "main", "ROOT", OS_STS_SUCCESS, "C:\\x"},
        {"blanks inside the brackets", "[ main ]\nroot=/x\n", "main", "root", OS_STS_FAIL, ""},
        {"second section of a name", "[a]\nx=1\n[A]\ny=2\n", "a", "y", OS_STS_FAIL, ""},
        {"section ends at a header", "[a]\n[b]\nx=1\n", "a", "x", OS_STS_FAIL, ""},
        {"blank before '=' is the name's", "[a]\nroot = /x\n", "a", "root", OS_STS_FAIL, ""},
        {"name with its blank", "[a]\nroot = /x\n", "a", "root ", OS_STS_SUCCESS, " /x"},
        {"indented key line", "[a]\n  k=v\n", "a", "k", OS_STS_FAIL, ""},
        {"trailing blanks kept", "[a]\nk=v \t \n", "a", "k", OS_STS_SUCCESS, "v \t "},
        {"key is not a prefix", "[a]\nkey=v\n", "a", "ke", OS_STS_FAIL, ""},
        {"duplicate key: the first", "[a]\nk=1\nK=2\n", "a", "k", OS_STS_SUCCESS, "1"},
        {"value after the first '='", "[a]\nk=b=c\n", "a", "k", OS_STS_SUCCESS, "b=c"},
        {"empty value", "[a]\nk=\n", "a", "k", OS_STS_SUCCESS, ""},
        {"empty key", "[a]\n=v\n", "a", "", OS_STS_FAIL, ""},
        {"@0 is the first line", "[a]\nk=1\nj=2\n", "a", "@0", OS_STS_SUCCESS, "1"},
        {"@0 without '='", "[a]\n;note\nk=1\n", "a", "@0", OS_STS_FAIL, ""},
        {"@n counts comments", "[a]\n;c=0\nk=1\n", "a", "@1", OS_STS_SUCCESS, "1"},
        {"@n past the section", "[a]\nk=1\n[b]\nj=2\n", "a", "@1", OS_STS_FAIL, ""},
        {"byte-order mark", "\xEF\xBB\xBF[a]\nk=1\n", "a", "k", OS_STS_SUCCESS, "1"},
        {"CR LF and blank lines", "\r\n\r\n[a]\r\n\r\n\r\nk=1\r\n\r\n", "a", "@0", OS_STS_SUCCESS, "1"},
        {"lone CR dropped", "[a]\nk=1\r2\n", "a", "k", OS_STS_SUCCESS, "12"},
        {"no final newline", "[a]\nk=1", "a", "k", OS_STS_SUCCESS, "1"},
        {"zero byte ends the text", std::string("[a]\nk=1\n\0j=2\n", 13), "a", "j", OS_STS_FAIL, ""},
        {"long line", "[a]\nk=" + szLong + "\n", "a", "k", OS_STS_SUCCESS, szLong},
        {"missing section", "[a]\nk=1\n", "b", "k", OS_STS_FAIL, ""},
    };
    int lFile = 0;
    for (const IniReadCase &ini : aCases) {
        std::string szPath = PathOf("read" + std::to_string(lFile++) + ".ini");
        OsTestWriteFile(szPath, ini.szFile);
        auto result = Read(szPath, ini.szSection, ini.szKey);
        EXPECT_EQ(result.first, ini.eossts) << ini.szName;
        EXPECT_EQ(result.second, ini.szValue) << ini.szName;
    }
    // A missing file answers a plain OS_STS_FAIL.
    EXPECT_EQ(Read(PathOf("none.ini"), "a", "k").first, OS_STS_FAIL);
}

TEST_F(IniTest, ValueThatDoesNotFitTheBufferAnswers1Empty)
{
    OsTestWriteFile(PathOf("a.ini"), "[a]\nk=abcd\n");
    // "abcd" needs 5 bytes with its terminator. With 4 the call fails and the value comes back
    // empty, not cut short.
    EXPECT_EQ(Read(PathOf("a.ini"), "a", "k", 4), std::make_pair(OS_STS_FAIL, std::string()));
    EXPECT_EQ(Read(PathOf("a.ini"), "a", "k", 5), std::make_pair(OS_STS_SUCCESS, std::string("abcd")));
}

TEST_F(IniTest, NullArgumentsAnswer3)
{
    char szValue[8];
    const char *pszFile = "a.ini";
    // Each null argument or zero size here answers OS_STS_BADARG.
    EXPECT_EQ(ProfileOpen(nullptr, "a", "k", szValue, sizeof(szValue), 1), OS_STS_BADARG);
    EXPECT_EQ(ProfileOpen(pszFile, nullptr, "k", szValue, sizeof(szValue), 1), OS_STS_BADARG);
    EXPECT_EQ(ProfileOpen(pszFile, "a", "k", nullptr, sizeof(szValue), 1), OS_STS_BADARG);
    EXPECT_EQ(ProfileOpen(pszFile, "a", "k", szValue, 0, 1), OS_STS_BADARG);
    EXPECT_EQ(ProfileSetString(pszFile, "a", nullptr, "v"), OS_STS_BADARG);
    EXPECT_EQ(ProfileSetString(pszFile, "a", "k", nullptr), OS_STS_BADARG);
    EXPECT_EQ(ProfileDeleteKey(pszFile, nullptr, "k"), OS_STS_BADARG);
    EXPECT_EQ(ProfileWrite(nullptr), OS_STS_BADARG);
    char szBuffer[8];
    EXPECT_EQ(ReadFileAll(pszFile, nullptr, sizeof(szBuffer), nullptr), OS_STS_BADARG);
    EXPECT_EQ(ReadFileAll(pszFile, szBuffer, 0, nullptr), OS_STS_BADARG);
}

namespace {

// One edit: 's' calls ProfileSetString and any other kind calls ProfileDeleteKey, which ignores
// szValue.
struct IniEdit {
    char chKind; // 's' set, 'd' delete
    const char *szSection;
    const char *szKey;
    const char *szValue;
};

// Null szFile means no file exists before the edits; szWritten is the exact file after
// ProfileWrite.
struct IniWriteCase {
    const char *szName;
    const char *szFile; // null: no file yet
    std::vector<IniEdit> aedit;
    std::string szWritten;
};

} // namespace

TEST_F(IniTest, EditsAreWrittenInTheProfileForm)
{
    // A missing section is added last, after a blank line. A new key goes after the section's last
    // key line and before any comment that follows, or right after a header without keys; in the
    // last section it goes at the very end. Names keep their stored case and spacing. The first of
    // two duplicate keys is set or deleted. Deleting a missing key or section changes nothing, and
    // deleting the only key leaves the header.
    const IniWriteCase aCases[] = {
        {"new file", nullptr, {{'s', "a", "k", "v"}}, "[a]\r\nk=v\r\n"},
        {"missing section goes last, after a blank line",
         "[a]\nx=1\n",
         {{'s', "b", "y", "2"}},
         "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n"},
        {"value replaced, key keeps its case, final newline added",
         "[Main]\nKey=1",
         {{'s', "MAIN", "key", "longer value"}},
         "[Main]\r\nKey=longer value\r\n"},
        {"mark, CRs and blank lines dropped",
         "\xEF\xBB\xBF[a]\r\n\r\nx=1\r\n\r\n\r\n[b]\r\ny=2",
         {{'s', "a", "x", "3"}},
         "[a]\r\nx=3\r\n\r\n[b]\r\ny=2\r\n"},
        {"two headers in a row", "[a]\n[b]\nk=1\n", {{'s', "b", "k", "2"}}, "[a]\r\n\r\n[b]\r\nk=2\r\n"},
        {"new key after the last key line, before a comment",
         "[a]\nx=1\n;note\n[b]\ny=1\n",
         {{'s', "a", "z", "9"}},
         "[a]\r\nx=1\r\nz=9\r\n\r\n;note\r\n[b]\r\ny=1\r\n"},
        {"new key right after a header without keys", "[a]\n;c\n[b]\n", {{'s', "a", "k", "1"}},
         "[a]\r\nk=1\r\n\r\n;c\r\n[b]\r\n"},
        {"new key in the last section goes last",
         "[a]\nx=1\n;tail\n",
         {{'s', "a", "y", "2"}},
         "[a]\r\nx=1\r\n\r\n;tail\r\ny=2\r\n"},
        {"keys before any header", "k=1\n[a]\nx=1\n", {{'s', "a", "x", "2"}}, "k=1\r\n\r\n[a]\r\nx=2\r\n"},
        {"odd spacing kept in names", "[a]\n  x = 1 \n", {{'s', "a", "  x ", "2"}}, "[a]\r\n  x =2\r\n"},
        {"duplicate keys: the first is set", "[a]\nk=1\nk=2\n", {{'s', "a", "k", "3"}}, "[a]\r\nk=3\r\nk=2\r\n"},
        {"duplicate keys: the first is deleted", "[a]\nk=1\nk=2\n", {{'d', "a", "K", ""}}, "[a]\r\nk=2\r\n"},
        {"second section of a name untouched",
         "[a]\nk=1\n[A]\nk=2\n",
         {{'s', "A", "j", "3"}},
         "[a]\r\nk=1\r\nj=3\r\n\r\n[A]\r\nk=2\r\n"},
        {"edits in turn",
         "[a]\nx=1\ny=2\n",
         {{'d', "a", "x", ""}, {'s', "a", "z", "3"}, {'d', "b", "x", ""}, {'d', "a", "w", ""}},
         "[a]\r\ny=2\r\nz=3\r\n"},
        {"every line deleted", "[a]\nk=1\n", {{'d', "a", "k", ""}}, "[a]\r\n"},
    };
    int lFile = 0;
    for (const IniWriteCase &ini : aCases) {
        std::string szPath = PathOf("write" + std::to_string(lFile++) + ".ini");
        if (ini.szFile != nullptr) {
            OsTestWriteFile(szPath, ini.szFile);
        }
        for (const IniEdit &iniedit : ini.aedit) {
            EOSSTS eossts = iniedit.chKind == 's'
                                ? ProfileSetString(szPath.c_str(), iniedit.szSection, iniedit.szKey, iniedit.szValue)
                                : ProfileDeleteKey(szPath.c_str(), iniedit.szSection, iniedit.szKey);
            EXPECT_EQ(eossts, OS_STS_SUCCESS) << ini.szName;
        }
        EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_SUCCESS) << ini.szName;
        EXPECT_EQ(OsTestReadFile(szPath), ini.szWritten) << ini.szName;
    }
    // A successful write is logged at level '.' with its path.
    EXPECT_TRUE(Log().Has('.', "profile successfully written...<" + PathOf("write0.ini") + ">"));
}

// Only an edited file is written: an unchanged one keeps its own bytes.
TEST_F(IniTest, WriteLeavesAnUneditedFileAlone)
{
    const std::string szFile = "\xEF\xBB\xBF[a]\n\nk=1\n";
    OsTestWriteFile(PathOf("a.ini"), szFile);
    EXPECT_EQ(Read(PathOf("a.ini"), "a", "k").second, "1");
    // Deleting a missing key, or from a missing section, succeeds without marking the file edited.
    // ProfileWrite therefore keeps the mark and the blank line.
    EXPECT_EQ(ProfileDeleteKey(PathOf("a.ini").c_str(), "a", "missing"), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileDeleteKey(PathOf("a.ini").c_str(), "missing", "k"), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileWrite(PathOf("a.ini").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("a.ini")), szFile);
}

TEST_F(IniTest, EmptyKeyIsRefusedBeforeAnythingIsAdded)
{
    // The empty key is refused before any cache record exists for a.ini. The write then finds
    // nothing for that path, fails, and creates no file.
    EXPECT_EQ(ProfileSetString(PathOf("a.ini").c_str(), "new", "", "v"), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "bad key...<" + PathOf("a.ini") + ">"));
    EXPECT_EQ(ProfileWrite(PathOf("a.ini").c_str()), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "s_aoscfgprofile is full...sorry...<" + PathOf("a.ini") + ">"));
    EXPECT_FALSE(OsTestExists(PathOf("a.ini")));

    OsTestWriteFile(PathOf("b.ini"), "[a]\nk=1\n");
    // Deleting an empty key fails where the section exists, but succeeds where it does not; either
    // way k=1 still reads back.
    EXPECT_EQ(ProfileDeleteKey(PathOf("b.ini").c_str(), "a", ""), OS_STS_FAIL);
    EXPECT_EQ(ProfileDeleteKey(PathOf("b.ini").c_str(), "missing", ""), OS_STS_SUCCESS);
    EXPECT_EQ(Read(PathOf("b.ini"), "a", "k").second, "1");
}

// What is written must read back whole, so the written file is held to the
// 8191 bytes the cache reads: "[a]\r\nk=" and "\r\n" take 9 of them.
TEST_F(IniTest, EditWhoseFileWouldNotFitIsRefusedAndChangesNothing)
{
    // 8182 + 9 = 8191 fits exactly, and 8183 would make 8192. A refused edit leaves nothing
    // pending, so ProfileWrite still succeeds but creates no file.
    for (size_t sizetValue : {size_t{8182}, size_t{8183}, size_t{20000}}) {
        std::string szPath = PathOf("big" + std::to_string(sizetValue) + ".ini");
        std::string szValue(sizetValue, 'v');
        EOSSTS eossts = ProfileSetString(szPath.c_str(), "a", "k", szValue.c_str());
        EXPECT_EQ(eossts, sizetValue == 8182 ? OS_STS_SUCCESS : OS_STS_FAIL) << sizetValue;
        EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_SUCCESS);
        if (eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(OsTestReadFile(szPath).size(), 8191u);
            // Emptying the cache makes the read-back come from disk.
            OsIniTerminateStatic();
            EXPECT_EQ(Read(szPath, "a", "k").second, szValue);
        } else {
            EXPECT_FALSE(OsTestExists(szPath));
        }
    }
    EXPECT_TRUE(Log().Has('E', "profile edit does not fit...<" + PathOf("big8183.ini") + ">"));

    // A refused edit leaves the text as it was.
    OsTestWriteFile(PathOf("a.ini"), "[a]\nk=" + std::string(7000, 'x') + "\nj=1\n");
    // Rewritten in CR LF form with 2,000 'y's, the text would be 7 + 7,000 + 4 + 2,000 + 2 = 9,013
    // bytes. Replacing j's value and adding j in a new section are both refused.
    EXPECT_EQ(ProfileSetString(PathOf("a.ini").c_str(), "a", "j", std::string(2000, 'y').c_str()), OS_STS_FAIL);
    EXPECT_EQ(ProfileSetString(PathOf("a.ini").c_str(), "b", "j", std::string(2000, 'y').c_str()), OS_STS_FAIL);
    EXPECT_EQ(Read(PathOf("a.ini"), "a", "j").second, "1");
    EXPECT_EQ(Read(PathOf("a.ini"), "b", "j").first, OS_STS_FAIL);
}

namespace {

// A file in the form the profiles write, of about 7,500 bytes.
std::string ProfileForm()
{
    std::string szFile;
    for (int lSection = 0; lSection < 50; ++lSection) {
        // Each later header is preceded by a blank line, as the writer emits them, so an edit to
        // this text can keep every other byte.
        szFile += (lSection > 0 ? "\r\n[s" : "[s") + std::to_string(lSection) + "]\r\n";
        for (int lKey = 0; lKey < 10; ++lKey) {
            szFile += "k" + std::to_string(lKey) + "=value" + std::to_string(lSection) + "_" + std::to_string(lKey) +
                      "\r\n";
        }
    }
    return szFile;
}

} // namespace

TEST_F(IniTest, FileEditedInTheMiddleKeepsEveryOtherByte)
{
    const std::string szFile = ProfileForm();
    ASSERT_LT(szFile.size(), 8000u);
    const std::string szLine = "k5=value25_5\r\n";
    // The search starts at [s25], so it finds that section's k5 line.
    const size_t sizetLine = szFile.find(szLine, szFile.find("[s25]"));
    ASSERT_NE(sizetLine, std::string::npos);

    OsTestWriteFile(PathOf("set.ini"), szFile);
    EXPECT_EQ(ProfileSetString(PathOf("set.ini").c_str(), "s25", "k5", "a longer value than before"), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileWrite(PathOf("set.ini").c_str()), OS_STS_SUCCESS);
    std::string szExpected = szFile;
    // Only the edited line may differ; in text already in profile form, everything else keeps its
    // bytes.
    szExpected.replace(sizetLine, szLine.size(), "k5=a longer value than before\r\n");
    EXPECT_EQ(OsTestReadFile(PathOf("set.ini")), szExpected);

    OsTestWriteFile(PathOf("delete.ini"), szFile);
    EXPECT_EQ(ProfileDeleteKey(PathOf("delete.ini").c_str(), "s25", "k5"), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileWrite(PathOf("delete.ini").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("delete.ini")), std::string(szFile).erase(sizetLine, szLine.size()));
}

// A write that runs out of room, or a writer killed in mid-write, leaves
// the old profile whole: it was once left empty.
TEST_F(IniTest, WriteThatCannotFinishLeavesTheOldFile)
{
    const std::string szFile = ProfileForm();
    const std::string szPath = PathOf("full.ini");
    for (bool blKill : {false, true}) {
        OsIniTerminateStatic();
        OsTestWriteFile(szPath, szFile);
        ASSERT_EQ(ProfileSetString(szPath.c_str(), "s25", "k5", "a longer value than before"), OS_STS_SUCCESS);
        // The runner is given 4096 and blKill. The lambda answers 0 only when ProfileWrite reports
        // OS_STS_FAIL.
        int lStatus = OsTestRunWithFileLimit(4096, blKill, [&szPath] {
            return ProfileWrite(szPath.c_str()) == OS_STS_FAIL ? 0 : 1;
        });
        OsTestExpectWriterEnd(lStatus, blKill, Dir());
        // With or without the kill, the file on disk must be exactly the old text.
        EXPECT_TRUE(OsTestReadFile(szPath) == szFile) << blKill;
    }
    // The edit made above is still pending, so a plain write now saves it.
    EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_SUCCESS);
    EXPECT_NE(OsTestReadFile(szPath).find("k5=a longer value than before\r\n"), std::string::npos);
}

// A file that the cache does not hold whole reads as far as it holds it,
// and is never edited or written, so that no byte of it is lost.
TEST_F(IniTest, FileNotHeldWholeReadsItsStartAndKeepsEveryByte)
{
    // Key lines of 27 bytes each ("k1000=", 20 'x's and a newline) grow the text past 10,000
    // bytes, well beyond the 8191 the cache holds.
    std::string szLarge = "[a]\nfirst=1\n";
    for (int lKey = 0; szLarge.size() < 10000; ++lKey) {
        szLarge += "k" + std::to_string(1000 + lKey) + "=" + std::string(20, 'x') + "\n";
    }
    szLarge += "tail=t\n";
    // 24 bytes with a zero after the first section, so the cached text stops there and "tail" is
    // never seen.
    const std::string szWithZero = std::string("[a]\nfirst=1\n\0[b]\ntail=t\n", 24);

    for (const std::string &szFile : {szLarge, szWithZero}) {
        OsIniTerminateStatic();
        const std::string szPath = PathOf(szFile.size() > 8192 ? "large.ini" : "zero.ini");
        OsTestWriteFile(szPath, szFile);
        EXPECT_EQ(Read(szPath, "a", "first").second, "1");
        EXPECT_EQ(Read(szPath, "a", "tail").first, OS_STS_FAIL);
        EXPECT_EQ(Read(szPath, "b", "tail").first, OS_STS_FAIL);
        // Both edits and the write are refused and logged, and the file keeps every byte.
        EXPECT_EQ(ProfileSetString(szPath.c_str(), "a", "first", "2"), OS_STS_FAIL);
        EXPECT_EQ(ProfileDeleteKey(szPath.c_str(), "a", "first"), OS_STS_FAIL);
        EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_FAIL);
        EXPECT_EQ(OsTestReadFile(szPath), szFile);
        EXPECT_TRUE(Log().Has('E', "profile not held whole, not edited...<" + szPath + ">"));
        EXPECT_TRUE(Log().Has('E', "profile not held whole, not written...<" + szPath + ">"));
    }

    // Exactly the first 8191 bytes: the line across that point is cut there.
    const size_t sizetCut = szLarge.rfind('\n', 8190) + 1;
    // The cut line starts at 8166 (12 + 302 × 27) and its key is k1302. Its value starts at 8172
    // and keeps 19 of its 20 'x's, ending at byte 8191.
    const std::string szKey = szLarge.substr(sizetCut, 5);
    EXPECT_EQ(Read(PathOf("large.ini"), "a", szKey.c_str()).second, szLarge.substr(sizetCut + 6, 8191 - sizetCut - 6));
}

TEST_F(IniTest, ChangedFileIsReadAgainDroppingUnsavedEdits)
{
    const std::string szPath = PathOf("a.ini");
    OsTestWriteFile(szPath, "[a]\nk=1\n");
    SetWriteTime(szPath, 1000000000, 100);
    EXPECT_EQ(Read(szPath, "a", "k").second, "1");

    // The same last-write time: the cached text stands.
    OsTestWriteFile(szPath, "[a]\nk=2\n");
    SetWriteTime(szPath, 1000000000, 100);
    // The same seconds and nanoseconds, so the cache keeps "1" although the file now says 2.
    EXPECT_EQ(Read(szPath, "a", "k").second, "1");

    SetWriteTime(szPath, 1000000000, 200);
    // 100 ns later is enough to make the cache read the file again.
    EXPECT_EQ(Read(szPath, "a", "k").second, "2");

    EXPECT_EQ(ProfileSetString(szPath.c_str(), "a", "k", "3"), OS_STS_SUCCESS);
    EXPECT_EQ(Read(szPath, "a", "k").second, "3");
    OsTestWriteFile(szPath, "[a]\nk=4\n");
    SetWriteTime(szPath, 1000000001, 0);
    // The unsaved edit "3" is dropped when the file changes on disk, and an 'A' line is logged.
    EXPECT_EQ(Read(szPath, "a", "k").second, "4");
    EXPECT_TRUE(Log().Has('A', "we're reloading over a dirty profile..."));
    EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_SUCCESS);
    // After the reload nothing is edited, so the write leaves the disk text as it is, LF endings
    // included.
    EXPECT_EQ(OsTestReadFile(szPath), "[a]\nk=4\n");
}

// The cache holds eight files; the ninth writes the edited ones back and
// starts afresh, whichever call brings it (set, or a look-up that holds the
// cache lock throughout).
TEST_F(IniTest, NinthFileWritesEditsBackAndStartsTheCacheAfresh)
{
    for (bool blNinthBySet : {true, false}) {
        OsIniTerminateStatic();
        const std::string szFolder = blNinthBySet ? "set" : "open";
        ASSERT_EQ(mkdir(PathOf(szFolder).c_str(), 0755), 0);
        std::vector<std::string> aszPath;
        for (int lFile = 0; lFile < 9; ++lFile) {
            aszPath.push_back(PathOf(szFolder + "/f" + std::to_string(lFile) + ".ini"));
        }
        for (int lFile = 0; lFile < 8; ++lFile) {
            std::string szValue = "v" + std::to_string(lFile);
            ASSERT_EQ(ProfileSetString(aszPath[lFile].c_str(), "s", "k", szValue.c_str()), OS_STS_SUCCESS);
            // Eight sets fill the cache, and nothing is written yet.
            EXPECT_FALSE(OsTestExists(aszPath[lFile]));
        }
        if (blNinthBySet) {
            EXPECT_EQ(ProfileSetString(aszPath[8].c_str(), "s", "k", "v8"), OS_STS_SUCCESS);
        } else {
            // A look-up of the missing ninth file also evicts the cache, even though it fails.
            EXPECT_EQ(Read(aszPath[8], "s", "k").first, OS_STS_FAIL);
        }
        for (int lFile = 0; lFile < 8; ++lFile) {
            // The eviction wrote all eight files in profile form.
            EXPECT_EQ(OsTestReadFile(aszPath[lFile]), "[s]\r\nk=v" + std::to_string(lFile) + "\r\n") << szFolder;
        }
        EXPECT_FALSE(OsTestExists(aszPath[8]));
        EXPECT_EQ(ProfileWrite(aszPath[0].c_str()), OS_STS_FAIL);
        EXPECT_EQ(ProfileWrite(aszPath[8].c_str()), OS_STS_SUCCESS);
        // File 0 is no longer cached, so writing it fails, while writing file 8 succeeds. File 8
        // exists only when the ninth call was a set, because a failed look-up leaves nothing to
        // write.
        EXPECT_EQ(OsTestExists(aszPath[8]), blNinthBySet);
    }
}

TEST_F(IniTest, PathsAreNormalisedThenComparedByteForByte)
{
    ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0755), 0);
    EXPECT_EQ(ProfileSetString(PathOf("sub/a.ini").c_str(), "s", "k", "lower"), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileSetString(PathOf("sub/A.ini").c_str(), "s", "k", "upper"), OS_STS_SUCCESS);
    // Runs of '/' and '\' count as one separator, but case is kept, so a.ini and A.ini are
    // separate entries.
    EXPECT_EQ(Read(PathOf("sub//a.ini"), "s", "k").second, "lower");
    EXPECT_EQ(Read(Dir() + "\\sub\\A.ini", "s", "k").second, "upper");
    EXPECT_EQ(ProfileWrite((Dir() + "//sub///a.ini").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileWrite(PathOf("sub/A.ini").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("sub/a.ini")), "[s]\r\nk=lower\r\n");
    EXPECT_EQ(OsTestReadFile(PathOf("sub/A.ini")), "[s]\r\nk=upper\r\n");
    // A 601-byte path is refused at the set, and the failure is logged with the path.
    EXPECT_EQ(ProfileSetString(("/" + std::string(600, 'p')).c_str(), "s", "k", "v"), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "failed to create profile...</" + std::string(600, 'p') + ">"));
}

TEST_F(IniTest, FailedWriteKeepsTheEditsForAnotherTry)
{
    const std::string szPath = PathOf("later/a.ini");
    // The set succeeds although the folder is missing. The write then fails but keeps the edit, so
    // it succeeds once the folder exists.
    EXPECT_EQ(ProfileSetString(szPath.c_str(), "s", "k", "v"), OS_STS_SUCCESS);
    EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('.', "Could not truncate the file, it might be readonly...<" + szPath + ">"));
    ASSERT_EQ(mkdir(PathOf("later").c_str(), 0755), 0);
    EXPECT_EQ(ProfileWrite(szPath.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(szPath), "[s]\r\nk=v\r\n");
}

// Threads editing more files than the cache holds: every edit reads back,
// through evictions and write-backs by other threads.
TEST_F(IniTest, ThreadsShareTheCache)
{
    std::atomic<int> lMismatches{0};
    std::vector<std::thread> athread;
    for (int lThread = 0; lThread < 4; ++lThread) {
        athread.emplace_back([this, lThread, &lMismatches]() {
            std::string szKey = "t" + std::to_string(lThread);
            for (int lRound = 0; lRound < 100; ++lRound) {
                // 11 files over 4 threads, more than the 8 the cache holds, so evictions happen
                // while other threads edit. Each thread uses its own key, so no two threads write
                // the same value.
                std::string szPath = PathOf("f" + std::to_string((lRound + lThread) % 11) + ".ini");
                std::string szValue = std::to_string(lRound);
                char szRead[16] = {};
                if (ProfileSetString(szPath.c_str(), "s", szKey.c_str(), szValue.c_str()) != OS_STS_SUCCESS ||
                    ProfileOpen(szPath.c_str(), "s", szKey.c_str(), szRead, sizeof(szRead), 1) != OS_STS_SUCCESS ||
                    szValue != szRead) {
                    ++lMismatches;
                }
            }
        });
    }
    for (std::thread &thread : athread) {
        thread.join();
    }
    EXPECT_EQ(lMismatches.load(), 0);
}

namespace {

// The configuration as the loader sees it: a few rows of each table, found
// as the configuration finds them (first row, without regard to case).
struct IniFakeCfg {
    // Every accepted set, as section id, tag id and a copy of the value.
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> aset;
    // The buffer every value must point into.
    const char *pchBuffer;
    size_t sizetBuffer;
    // Count of values found outside the buffer; every case expects 0.
    int lOutside;
};

uint32_t IniFakeFindName(void *a_pvCfg, EOSININAMES a_eosininames, const char *a_szName)
{
    // Answers the id of the first row in that table whose name matches in any case, or 0 for an
    // unknown name. DesktopDirectory is listed twice, so 8 is always found and 9 never is.
    static const std::vector<std::tuple<EOSININAMES, const char *, uint32_t>> s_arows = {
        {OS_ININAMES_SECTION, "dsIdentity", 1},        {OS_ININAMES_SECTION, "Brand", 2},
        {OS_ININAMES_TAG, "DesktopDirectory", 8},      {OS_ININAMES_TAG, "DesktopDirectory", 9},
        {OS_ININAMES_TAG, "SystemDirectory", 31},      {OS_ININAMES_TAG, "Debug", 44},
        {OS_ININAMES_CALLERSECTION, "MySection", 1001}, {OS_ININAMES_CALLERSECTION, "Brand", 1002},
        {OS_ININAMES_CALLERTAG, "MyTag", 1001},         {OS_ININAMES_CALLERTAG, "Debug", 1002},
    };
    (void)a_pvCfg;
    for (const auto &row : s_arows) {
        if (std::get<0>(row) == a_eosininames && strcasecmp(std::get<1>(row), a_szName) == 0) {
            return std::get<2>(row);
        }
    }
    return 0;
}

EOSSTS IniFakeSet(void *a_pvCfg, uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_pszValue)
{
    // Records a set only when the value starts inside the buffer and has its terminator before the
    // buffer ends. Any other value counts in lOutside and answers OS_STS_FAIL.
    IniFakeCfg *pinifakecfg = static_cast<IniFakeCfg *>(a_pvCfg);
    // The value must point into the buffer and end there.
    if (a_pszValue < pinifakecfg->pchBuffer || a_pszValue >= pinifakecfg->pchBuffer + pinifakecfg->sizetBuffer ||
        memchr(a_pszValue, 0, pinifakecfg->pchBuffer + pinifakecfg->sizetBuffer - a_pszValue) == nullptr) {
        ++pinifakecfg->lOutside;
        return OS_STS_FAIL;
    }
    pinifakecfg->aset.emplace_back(a_u32Section, a_u32Tag, a_pszValue);
    return OS_STS_SUCCESS;
}

using IniSets = std::vector<std::tuple<uint32_t, uint32_t, std::string>>;

} // namespace

TEST_F(IniTest, ConstIniSetsTheValuesOfKnownNames)
{
    // A plain section takes plain tags, and a caller section takes only caller tags, so
    // SystemDirectory under MySection sets nothing. A name in both section tables sets twice.
    // Blanks and tabs after '=' are skipped but trailing ones kept, a blank before '=' matches no
    // name, lines before any header are ignored, and a header without ']' still opens its section.
    const std::vector<std::tuple<const char *, std::string, IniSets>> aCases = {
        {"name and value", "[dsIdentity]\r\nDebug= 1\r\n", {{1, 44, "1"}}},
        {"blank before '='", "[dsIdentity]\nDebug =1\n", {}},
        {"unlisted section", "[Other]\nDebug=1\n", {}},
        {"no section yet", "Debug=1\n[dsIdentity]\n", {}},
        {"names in any case, blanks and tabs skipped", "[DSIDENTITY]\ndebug= \t2 \n", {{1, 44, "2 "}}},
        {"comment skipped, first row of a name", "[dsIdentity]\n;Debug=1\nDesktopDirectory=d\n", {{1, 8, "d"}}},
        {"header without ']'", "[dsIdentity\nDebug=3", {{1, 44, "3"}}},
        {"value keeps its '='", "[dsIdentity]\nSystemDirectory=a=b\n", {{1, 31, "a=b"}}},
        {"line without '='", "[dsIdentity]\nDebug\n", {}},
        {"caller's section",
         "[MySection]\nMyTag=x\nDebug=y\nSystemDirectory=z\n",
         {{1001, 1001, "x"}, {1001, 1002, "y"}}},
        {"a name in both tables", "[Brand]\nDebug=b\n", {{2, 44, "b"}, {1002, 1002, "b"}}},
        {"sections in turn",
         "[dsIdentity]\nDebug=1\n[Brand]\nSystemDirectory=2\n[None]\nDebug=3\n",
         {{1, 44, "1"}, {2, 31, "2"}}},
        {"a zero byte ends the text", std::string("[dsIdentity]\nDebug=1\n\0SystemDirectory=2\n", 40), {{1, 44, "1"}}},
    };
    for (const auto &inicase : aCases) {
        OsTestWriteFile(PathOf("const.ini"), std::get<1>(inicase));
        // The buffer is OS_INI_CONSTINISIZE bytes, and every value set must point into it.
        std::vector<char> achBuffer(OS_INI_CONSTINISIZE);
        IniFakeCfg inifakecfg = {{}, achBuffer.data(), achBuffer.size(), 0};
        OsIniCfgTarget osinicfgtarget = {&inifakecfg, IniFakeFindName, IniFakeSet};
        EXPECT_EQ(ReadFileAll(PathOf("const.ini").c_str(), achBuffer.data(), achBuffer.size(), &osinicfgtarget),
                  OS_STS_SUCCESS)
            << std::get<0>(inicase);
        EXPECT_EQ(inifakecfg.aset, std::get<2>(inicase)) << std::get<0>(inicase);
        EXPECT_EQ(inifakecfg.lOutside, 0) << std::get<0>(inicase);
    }
}

TEST_F(IniTest, ConstIniReadIsBoundedByTheBuffer)
{
    std::vector<char> achBuffer(OS_INI_CONSTINISIZE);
    IniFakeCfg inifakecfg = {{}, achBuffer.data(), achBuffer.size(), 0};
    OsIniCfgTarget osinicfgtarget = {&inifakecfg, IniFakeFindName, IniFakeSet};
    // A missing file answers OS_STS_FILENOTFOUND, not a plain failure.
    EXPECT_EQ(ReadFileAll(PathOf("none.ini").c_str(), achBuffer.data(), achBuffer.size(), &osinicfgtarget),
              OS_STS_FILENOTFOUND);

    // The line across the end of the buffer is cut at 65,535 bytes.
    std::string szFile = "[dsIdentity]\nDebug=1\n;" + std::string(65535 - 40, 'c') + "\nSystemDirectory=late\n";
    OsTestWriteFile(PathOf("const.ini"), szFile);
    EXPECT_EQ(ReadFileAll(PathOf("const.ini").c_str(), achBuffer.data(), achBuffer.size(), &osinicfgtarget),
              OS_STS_SUCCESS);
    // 22 + 65,495 + 1 + 16 = 65,534 bytes come before "late", so only its 'l' falls within the
    // 65,535 bytes read.
    EXPECT_EQ(inifakecfg.aset, (IniSets{{1, 44, "1"}, {1, 31, "l"}}));
    EXPECT_EQ(inifakecfg.lOutside, 0);
    EXPECT_TRUE(Log().Has('E', "file larger than 65535 bytes, the rest is ignored...<" + PathOf("const.ini") + ">"));

    // Without a configuration the file is read and nothing is set.
    OsTestWriteFile(PathOf("small.ini"), "[dsIdentity]\nDebug=1\n");
    EXPECT_EQ(ReadFileAll(PathOf("small.ini").c_str(), achBuffer.data(), achBuffer.size(), nullptr), OS_STS_SUCCESS);
    // Without a target the text is still read, and its first line now ends in a zero byte in place
    // of its newline.
    EXPECT_STREQ(achBuffer.data(), "[dsIdentity]");
}

// The in-memory forms answer what the cache answers for the same file:
// the look-up, the file an edit writes, and the refusals.
TEST_F(IniTest, TextFormsAnswerAsTheFileForms)
{
    std::string szLarge = "[a]\nfirst=1\n";
    while (szLarge.size() < 9000) {
        szLarge += "k=" + std::string(30, 'x') + "\n";
    }
    const std::string aszFiles[] = {
        "[a]\nx=1\n;c\n[b]\ny=2",
        "\xEF\xBB\xBF[A]\r\n\r\nk=v\r\n",
        "k=1\n[a]\n[a]\nfz=old\n",
        std::string("[a]\nfirst=1\n\0[b]\n", 17),
        szLarge,
        "",
    };
    int lFile = 0;
    for (const std::string &szFile : aszFiles) {
        const std::string szPath = PathOf("text" + std::to_string(lFile++) + ".ini");
        OsTestWriteFile(szPath, szFile);
        for (const auto &[pszSection, pszKey] : {std::pair{"a", "x"}, std::pair{"A", "K"}, std::pair{"a", "first"},
                                                 std::pair{"b", "y"}, std::pair{"a", "@0"}, std::pair{"a", "k"}}) {
            char szValue[64] = "old";
            EOSSTS eossts = ProfileTextOpen(szFile.data(), szFile.size(), pszSection, pszKey, szValue, sizeof(szValue));
            // Each section and key pair is asked of both the text and the same file, and the
            // status and value must agree.
            EXPECT_EQ(std::pair(eossts, std::string(szValue)), Read(szPath, pszSection, pszKey, sizeof(szValue)))
                << szPath << " " << pszSection << " " << pszKey;
        }
        char achWritten[8192];
        size_t sizetWritten = 0;
        EOSSTS eossts = ProfileTextSetString(szFile.data(), szFile.size(), "a", "fz", "val", achWritten,
                                             sizeof(achWritten), &sizetWritten);
        // The text form answers the same status as the file form's set. When both succeed, the
        // bytes it writes equal the file ProfileWrite saves, and one byte less room answers
        // OS_STS_NOMEMORY.
        ASSERT_EQ(eossts, ProfileSetString(szPath.c_str(), "a", "fz", "val")) << szPath;
        if (eossts == OS_STS_SUCCESS) {
            ASSERT_EQ(ProfileWrite(szPath.c_str()), OS_STS_SUCCESS);
            EXPECT_EQ(std::string(achWritten, sizetWritten), OsTestReadFile(szPath)) << szPath;
            EXPECT_EQ(ProfileTextSetString(szFile.data(), szFile.size(), "a", "fz", "val", achWritten,
                                           sizetWritten - 1, &sizetWritten),
                      OS_STS_NOMEMORY);
        }
    }
    char szValue[8];
    EXPECT_EQ(ProfileTextOpen(nullptr, 1, "a", "k", szValue, sizeof(szValue)), OS_STS_BADARG);
    EXPECT_EQ(ProfileTextOpen("", 0, "a", "k", szValue, 0), OS_STS_BADARG);
    size_t sizetWritten = 0;
    // An empty key answers OS_STS_FAIL, and a null output buffer answers OS_STS_BADARG.
    EXPECT_EQ(ProfileTextSetString("", 0, "a", "", "v", szValue, sizeof(szValue), &sizetWritten), OS_STS_FAIL);
    EXPECT_EQ(ProfileTextSetString("", 0, "a", "k", "v", nullptr, 0, &sizetWritten), OS_STS_BADARG);
}

TEST_F(IniTest, ConstIniTextInMemoryPointsIntoIt)
{
    char szText[] = "[dsIdentity]\r\nDebug= 1\r\n;SystemDirectory=x\r\n";
    IniFakeCfg inifakecfg = {{}, szText, sizeof(szText), 0};
    OsIniCfgTarget osinicfgtarget = {&inifakecfg, IniFakeFindName, IniFakeSet};
    // ReadTextAll works on the caller's text in place: the value set points into szText itself, as
    // IniFakeSet checks, and the commented line sets nothing.
    ReadTextAll(szText, &osinicfgtarget);
    EXPECT_EQ(inifakecfg.aset, (IniSets{{1, 44, "1"}}));
    EXPECT_EQ(inifakecfg.lOutside, 0);
}
