/*
 * Tests for the firmware-loader helpers: parsing the manifest into FirmwarePackageEntry records,
 * finding the scanner's firmware uid in its log (as text or as big-endian two-byte units),
 * choosing the entry whose package resource exists, filling the confirmation text, and deriving
 * model, company and title on CFlashTenderApp. The selection test injects FakeExists, which
 * answers from s_vecResources, so that global must be set before FirmwareEntrySelect runs. The uid
 * result codes tie the finders to the selector: 0 means a uid was found, 1 means the marker was
 * there but no entry matched, and 2 means there was no marker.
 */
#include "cdmfirmwareloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flashtender.h"
#include "flashtenderres.h"
#include "os_testenv.h"

namespace {

// Builds a zero-filled entry, so unset fields read as empty strings; each argument must fit its
// field, since strcpy does not check bounds.
FirmwarePackageEntry Entry(const char *a_szUid, const char *a_szFile, const char *a_szCompany = "",
                           const char *a_szModel = "")
{
    FirmwarePackageEntry firmwarepackageentry = {};
    strcpy(firmwarepackageentry.szUid, a_szUid);
    strcpy(firmwarepackageentry.szFile, a_szFile);
    strcpy(firmwarepackageentry.szCompany, a_szCompany);
    strcpy(firmwarepackageentry.szModel, a_szModel);
    return firmwarepackageentry;
}

// Reduces entries to their file names, in order, so a whole parse result can be compared in one
// expectation.
std::vector<std::string> Files(const std::vector<FirmwarePackageEntry> &a_vecEntries)
{
    std::vector<std::string> vecFiles;
    for (const FirmwarePackageEntry &firmwarepackageentry : a_vecEntries) {
        vecFiles.emplace_back(firmwarepackageentry.szFile);
    }
    return vecFiles;
}

// Names of the package resources that FakeExists reports as present; each test that passes
// FakeExists sets it first.
std::vector<std::string> s_vecResources;

bool FakeExists(const char *a_szName)
{
    for (const std::string &szName : s_vecResources) {
        if (szName == a_szName) {
            return true;
        }
    }
    return false;
}

// Gives each test running services, so parser warnings reach the log that LogLine searches.
class FirmwareManifestTest : public OsTestServicesEnv {};

} // namespace

TEST_F(FirmwareManifestTest, ParseKeepsFirmwarePackagesWithAFileInOrder)
{
    std::vector<FirmwarePackageEntry> vecEntries;
    // Only lowercase firmwarepackage elements that have a file are expected to be kept, so the
    // capitalised element, the other element and the uid-only one are dropped; the 34-character
    // uid drops its whole entry rather than being cut, while the 31-character one is kept.
    const char *szManifest = "<FirmwareManifest>"
                             "<firmwarepackage uid='AB' file='b.fwpkg' company='Zovu' model='m1'/>"
                             "<FirmwarePackage file='ignored.fwpkg'/>"
                             "<other file='ignored2.fwpkg'/>"
                             "<firmwarepackage uid='XY'/>"
                             "<firmwarepackage file='c.fwpkg'/>"
                             "<firmwarepackage uid='0123456789012345678901234567890123' file='long.fwpkg'/>"
                             "<firmwarepackage uid='0123456789012345678901234567890' file='d.fwpkg'/>"
                             "</FirmwareManifest>";
    // On success the vector holds only the kept entries, in manifest order.
    ASSERT_EQ(FirmwareManifestParse(szManifest, &vecEntries), OS_STS_SUCCESS);
    EXPECT_EQ(Files(vecEntries), (std::vector<std::string>{"b.fwpkg", "c.fwpkg", "d.fwpkg"}));
    EXPECT_STREQ(vecEntries[0].szCompany, "Zovu");
    EXPECT_STREQ(vecEntries[0].szModel, "m1");
    // A missing attribute does not carry the previous entry's value over.
    EXPECT_STREQ(vecEntries[1].szUid, "");
    EXPECT_STREQ(vecEntries[1].szCompany, "");
    EXPECT_STREQ(vecEntries[1].szModel, "");
}

TEST_F(FirmwareManifestTest, LargeManifestKeepsEveryEntryAndWarnsOfNestedUids)
{
    // 8000 entries check that the parser keeps them all; the last, uid U799, is a prefix of
    // earlier uids such as U799X and U7990X through U7999X.
    constexpr int kEntries = 8000;
    std::string szManifest = "<FirmwareManifest>";
    for (int l = 0; l < kEntries; ++l) {
        szManifest += "<firmwarepackage uid='U" + std::to_string(l) + "X' file='f" + std::to_string(l) + ".fwpkg'/>";
    }
    szManifest += "<firmwarepackage uid='U799' file='nested.fwpkg'/></FirmwareManifest>";
    std::vector<FirmwarePackageEntry> vecEntries;
    ASSERT_EQ(FirmwareManifestParse(szManifest.c_str(), &vecEntries), OS_STS_SUCCESS);
    ASSERT_EQ(vecEntries.size(), static_cast<size_t>(kEntries + 1));
    EXPECT_STREQ(vecEntries[kEntries - 1].szFile, "f7999.fwpkg");
    EXPECT_STREQ(vecEntries[kEntries - 1].szUid, "U7999X");
    // A warning is expected for each earlier uid that starts with the new one, but none for U79X,
    // which does not start with U799.
    EXPECT_NE(LogLine("Manifest uid <U799> occurs inside uid <U799X>..."), "");
    EXPECT_NE(LogLine("Manifest uid <U799> occurs inside uid <U7997X>..."), "");
    EXPECT_EQ(LogLine("occurs inside uid <U79X>"), "");
}

TEST_F(FirmwareManifestTest, ParseFailureGivesNoEntries)
{
    // The stale entry shows that a parse clears the output before it fills it.
    std::vector<FirmwarePackageEntry> vecEntries = {Entry("", "old.fwpkg")};
    // The unclosed element makes the document malformed: the parse fails and leaves no entries.
    EXPECT_EQ(FirmwareManifestParse("<FirmwareManifest><firmwarepackage file='a'>", &vecEntries), OS_STS_FAIL);
    EXPECT_TRUE(vecEntries.empty());
    // Attributes on the root element never count as a package entry.
    EXPECT_EQ(FirmwareManifestParse("<FirmwareManifest file='x'></FirmwareManifest>", &vecEntries), OS_STS_SUCCESS);
    EXPECT_TRUE(vecEntries.empty());
}

// The log is only searched after the "Firmware UID:" marker, and an entry matches when its uid is
// a prefix of the text there. Example: with "AB12" and entries A and AB, both match, so the first
// in manifest order, A, is copied. An empty uid never matches, and "AB" before the marker does not
// count.
TEST(FirmwareUid, FoundAfterFirmwareUidInManifestOrder)
{
    struct Case {
        const char *szLog;
        std::vector<FirmwarePackageEntry> vecEntries;
        int32_t lExpected;
        const char *szUid;
    };
    const Case acase[] = {
        {"Model T7\nFirmware UID: AB12\n", {Entry("XY", "x"), Entry("AB", "ab")}, 0, "AB"},
        {"Firmware UID: AB12\n", {Entry("A", "a"), Entry("AB", "ab")}, 0, "A"},
        {"AB before\nFirmware UID: CD\n", {Entry("AB", "ab")}, 1, ""},
        {"Firmware UID: AB\n", {Entry("", "none"), Entry("XY", "x")}, 1, ""},
        {"no uid here\n", {Entry("AB", "ab")}, 2, ""},
        {"", {Entry("AB", "ab")}, 2, ""},
    };
    for (const Case &c : acase) {
        // Zeroing the buffer makes a case that finds nothing compare equal to "".
        char szUid[FLASHTENDER_UIDSIZE];
        memset(szUid, 0, sizeof(szUid));
        EXPECT_EQ(FirmwareUidFind(c.szLog, c.vecEntries, szUid), c.lExpected) << c.szLog;
        EXPECT_STREQ(szUid, c.szUid) << c.szLog;
    }
}

// The log here is big-endian UTF-16 text, so each character is a zero byte followed by its ASCII
// byte.
TEST_F(FirmwareManifestTest, UidFromLogReadsWholeBigEndianUnitsOnly)
{
    struct Case {
        std::string szLog;
        int32_t lExpected;
        const char *szUid;
    };
    // "Firmware UID:AB" is 15 characters, which makes 30 bytes; the explicit length keeps the
    // embedded zero bytes.
    const std::string szFound("\0F\0i\0r\0m\0w\0a\0r\0e\0 \0U\0I\0D\0:\0A\0B", 30);
    // Cutting to 29 bytes leaves only half of "B", so "A" is read and the entry A matches. An
    // extra odd byte after a whole unit is ignored. Logs of zero or one byte hold no marker, so
    // they give 2.
    const Case acase[] = {
        {szFound, 0, "AB"},
        // The odd byte left over is no half of a "B".
        {szFound.substr(0, 29), 0, "A"},
        {szFound + "C", 0, "AB"},
        {"", 2, ""},
        {"F", 2, ""},
    };
    const std::vector<FirmwarePackageEntry> vecEntries = {Entry("AB", "ab.fwpkg"), Entry("A", "a.fwpkg")};
    for (const Case &c : acase) {
        std::vector<uint8_t> vecLog(c.szLog.begin(), c.szLog.end());
        char szUid[FLASHTENDER_UIDSIZE] = {};
        EXPECT_EQ(FirmwareUidFromLog(vecLog.data(), static_cast<uint32_t>(vecLog.size()), vecEntries, szUid),
                  c.lExpected)
            << c.szLog.size();
        EXPECT_STREQ(szUid, c.szUid) << c.szLog.size();
    }
}

TEST(FirmwareUid, SelectionTakesPrefixOrUidlessEntriesWhoseResourceExists)
{
    // With result 0, the entries are tried in order and the first whose uid prefixes the found uid
    // and whose file exists wins. With result 2, the first uid-less entry whose file exists wins.
    // With result 1, nothing is chosen.
    s_vecResources = {"ab.fwpkg", "none2.fwpkg", "a0.fwpkg"};
    const std::vector<FirmwarePackageEntry> vecEntries = {
        Entry("A0", "a0.fwpkg"), Entry("AB", "missing.fwpkg"), Entry("AB", "ab.fwpkg"),
        Entry("", "none1.fwpkg"), Entry("", "none2.fwpkg")};
    struct Case {
        int32_t lUidResult;
        const char *szUid;
        const char *szFile;
    };
    // "ABC" still picks ab.fwpkg because AB is its prefix; missing.fwpkg is skipped although it
    // comes first, because FakeExists does not know it.
    const Case acase[] = {
        {0, "AB", "ab.fwpkg"},
        {0, "ABC", "ab.fwpkg"},
        // A zero-filled uid buffer: "A" must not match the entry "A0".
        {0, "A", nullptr},
        {2, "", "none2.fwpkg"},
        {1, "", nullptr},
    };
    for (const Case &c : acase) {
        char szUid[FLASHTENDER_UIDSIZE] = {};
        strcpy(szUid, c.szUid);
        const FirmwarePackageEntry *pfirmwarepackageentry = FirmwareEntrySelect(vecEntries, c.lUidResult, szUid, FakeExists);
        if (c.szFile == nullptr) {
            EXPECT_EQ(pfirmwarepackageentry, nullptr) << c.szUid;
        } else {
            ASSERT_NE(pfirmwarepackageentry, nullptr) << c.szUid;
            EXPECT_STREQ(pfirmwarepackageentry->szFile, c.szFile);
        }
    }
}

// The first %s is replaced by the name, taken literally, so "%d" inside a name stays as written. A
// format without %s is copied unchanged, and a second %s is left in place.
TEST(FormatWithName, PutsTheNameInWithoutPrintf)
{
    struct Case {
        const char *szFormat;
        const char *szName;
        const char *szExpected;
    };
    const Case acase[] = {
        {"Download Firmware: %s \n\nAre you sure you want to continue?", "t7300_221203.fwpkg",
         "Download Firmware: t7300_221203.fwpkg \n\nAre you sure you want to continue?"},
        {"%s", "100%d.fwpkg", "100%d.fwpkg"},
        {"no name", "x", "no name"},
        {"%s and %s", "a", "a and %s"},
    };
    for (const Case &c : acase) {
        // The buffer has the confirmation size the program uses, so each expected text must fit
        // it.
        char szText[FLASHTENDER_CONFIRMSIZE];
        FormatWithName(szText, sizeof(szText), c.szFormat, c.szName);
        EXPECT_STREQ(szText, c.szExpected);
    }
}

// The members that derive model, company and title need the application,
// whose construction starts the services.
class FlashTenderModelTest : public OsTestEnv {
protected:
    // Pins the locale environment to C in each test, before the application objects are built.
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("LC_ALL", "C", 1);
    }
};

TEST_F(FlashTenderModelTest, ModelFromFileNameStopsAtTheFirstUnderscore)
{
    struct Case {
        const char *szFileName;
        const char *szModel;
        uint8_t blOem;
    };
    // The model is the name up to the first underscore. With no underscore, the whole name is
    // used, including ".fwpkg". Characters other than letters and digits become underscores, and
    // any such replacement sets m_blOem and the "Scanner Firmware" title. Example: "t-73.00_1"
    // gives "t_73_00" with OEM set. A long name is cut to 31 characters.
    const Case acase[] = {
        {"t7300_221203.fwpkg", "t7300", 0},
        {"x_1.fwpkg", "x", 0},
        {"t7300.fwpkg", "t7300_fwpkg", 1},
        {"t-73.00_1.fwpkg", "t_73_00", 1},
        {"abcdefghijklmnopqrstuvwxyz0123456789.fwpkg", "abcdefghijklmnopqrstuvwxyz01234", 0},
    };
    for (const Case &c : acase) {
        CFlashTenderApp flashtenderapp;
        // Filling the buffer with 'z' shows that the call writes its own terminator instead of
        // relying on a zeroed member.
        memset(flashtenderapp.m_szModel, 'z', sizeof(flashtenderapp.m_szModel));
        EXPECT_TRUE(flashtenderapp.ModelFromFileName(c.szFileName));
        EXPECT_STREQ(flashtenderapp.m_szModel, c.szModel) << c.szFileName;
        EXPECT_EQ(flashtenderapp.m_blOem, c.blOem) << c.szFileName;
        EXPECT_STREQ(flashtenderapp.m_szTitle, c.blOem != 0 ? "Scanner Firmware" : "") << c.szFileName;
    }
}

TEST_F(FlashTenderModelTest, ModelFromManifestEntryNeedsModelAndCompany)
{
    struct Case {
        FirmwarePackageEntry firmwarepackageentry;
        bool blResult;
        const char *szModel;
        const char *szCompany;
        const char *szTitle;
    };
    // Both company and model are required. On success, m_blOem is set, and the title depends on
    // whether the company equals "zorva" in any case. On failure, model and company are emptied,
    // OEM stays 0 and the preset title is kept. A long company is cut to 31 characters.
    const Case acase[] = {
        {Entry("", "a.fwpkg", "Zovu", "m1"), true, "m1", "Zovu", "Scanner Firmware"},
        {Entry("", "a.fwpkg", "zorva", "m2"), true, "m2", "zorva", "Zorva Scanner Firmware"},
        {Entry("", "a.fwpkg", "ZoRvA", "m2"), true, "m2", "ZoRvA", "Zorva Scanner Firmware"},
        {Entry("", "a.fwpkg", "", "m3"), false, "", "", "Zorva Scanner Firmware"},
        {Entry("", "a.fwpkg", "Zovu", ""), false, "", "", "Zorva Scanner Firmware"},
        {Entry("", "a.fwpkg", "0123456789012345678901234567890123456789", "m4"), true, "m4",
         "0123456789012345678901234567890", "Scanner Firmware"},
    };
    for (const Case &c : acase) {
        CFlashTenderApp flashtenderapp;
        // The preset title shows which cases overwrite m_szTitle and which leave it alone.
        strcpy(flashtenderapp.m_szTitle, "Zorva Scanner Firmware");
        EXPECT_EQ(flashtenderapp.ModelFromManifestEntry(c.firmwarepackageentry), c.blResult);
        EXPECT_STREQ(flashtenderapp.m_szModel, c.szModel);
        EXPECT_STREQ(flashtenderapp.m_szCompany, c.szCompany);
        EXPECT_EQ(flashtenderapp.m_blOem, c.blResult ? 1 : 0);
        EXPECT_STREQ(flashtenderapp.m_szTitle, c.szTitle);
    }
}
