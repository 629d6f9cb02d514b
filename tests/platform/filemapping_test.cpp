/*
 * Tests the shared-block calls and the lower-level view calls on an open file.
 * OsPlatFileMappingOpen creates or opens a fixed-size block file and runs an init callback once,
 * on creation only. OsPlatFileMappingView, Unlink, IsLinked and Close then work on the handle it
 * returns. OsPlatFileViewMap, Flush and Unmap map part of a file at an offset. Each test works in
 * the per-test folder that OsTestEnv gives through PathOf. The tests expect a created block to be
 * mode 0600 and exactly the size asked, a later open to share its memory, and links, short files,
 * folders and files readable by others to be refused.
 */
#include "filemapping.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"
#include "os_testenv.h"

namespace {

class FileMappingTest : public OsTestEnv {};

void Mark(void *a_pvView, void *a_pvArg)
{
    memcpy(a_pvView, a_pvArg, 4);
}

TEST_F(FileMappingTest, CreatedFileIsPrivateInitialisedAndSharedByLaterOpens)
{
    std::string szPath = PathOf("block");
    OsPlatFileMapping *pfirst = nullptr;
    OsPlatFileMapping *psecond = nullptr;
    uint8_t blCreated = 0;
    char achMark[] = "ZVS";
    // With the create flag at 0, a missing file is reported as OS_STS_FILENOTFOUND and is not
    // made.
    EXPECT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 64, 0, nullptr, nullptr, &pfirst, nullptr), OS_STS_FILENOTFOUND);
    // The first open with create set makes the file, runs Mark on it and reports blCreated as 1.
    ASSERT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 64, 1, Mark, achMark, &pfirst, &blCreated), OS_STS_SUCCESS);
    EXPECT_EQ(blCreated, 1);
    ASSERT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 64, 1, Mark, achMark, &psecond, &blCreated), OS_STS_SUCCESS);
    EXPECT_EQ(blCreated, 0);
    EXPECT_STREQ(static_cast<char *>(OsPlatFileMappingView(psecond)), "ZVS");
    // A byte written through one handle must show at once through the other, so both views map the
    // same file shared, not private copies.
    static_cast<char *>(OsPlatFileMappingView(pfirst))[0] = 'z';
    EXPECT_EQ(static_cast<char *>(OsPlatFileMappingView(psecond))[0], 'z');
    struct stat st;
    ASSERT_EQ(stat(szPath.c_str(), &st), 0);
    // The mode, masked to its permission bits, must allow only the owner to read and write, and
    // the size must be exactly the 64 bytes asked.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);

    // Unlinking through one handle removes the name, and the other handle then reports the block
    // as no longer linked. Both handles stay open until they are closed below.
    OsPlatFileMappingUnlink(pfirst);
    EXPECT_FALSE(OsTestExists(szPath));
    EXPECT_FALSE(OsPlatFileMappingIsLinked(psecond));
    OsPlatFileMappingClose(pfirst);
    OsPlatFileMappingClose(psecond);
}

TEST_F(FileMappingTest, RefusesLinksShortFilesAndFolders)
{
    // "target" has the right size and mode, so only the link put in front of it is at fault;
    // "short" has 3 bytes where 64 are asked; "open" is readable by group and others.
    OsTestWriteFile(PathOf("target"), std::string(64, 'x'));
    ASSERT_EQ(chmod(PathOf("target").c_str(), 0600), 0);
    ASSERT_EQ(symlink(PathOf("target").c_str(), PathOf("link").c_str()), 0);
    OsTestWriteFile(PathOf("short"), "abc");
    ASSERT_EQ(chmod(PathOf("short").c_str(), 0600), 0);
    OsTestWriteFile(PathOf("open"), std::string(64, 'o'));
    ASSERT_EQ(chmod(PathOf("open").c_str(), 0644), 0);
    struct Case {
        const char *pszName;
        EOSSTS eosstsExpected;
        uint32_t u32LastError; // 0: not looked at
    };
    const Case acase[] = {
        {"link", OS_STS_ACCESSDENIED, ELOOP},
        {"open", OS_STS_ACCESSDENIED, EACCES},
        {"short", OS_STS_FAIL, EINVAL},
        {".", OS_STS_FAIL, 0},
    };
    // Each case is tried both without and with create, so neither path may open, recreate or
    // truncate what it finds.
    for (const Case &c : acase) {
        OsPlatFileMapping *pmapping = nullptr;
        for (uint8_t blCreate : {0, 1}) {
            EOSSTS eossts =
                OsPlatFileMappingOpen(PathOf(c.pszName).c_str(), 64, blCreate, nullptr, nullptr, &pmapping, nullptr);
            EXPECT_NE(eossts, OS_STS_SUCCESS) << c.pszName;
            // OS_STS_FAIL in the table means only a failure is required, not one particular
            // status.
            if (c.eosstsExpected != OS_STS_FAIL) {
                EXPECT_EQ(eossts, c.eosstsExpected) << c.pszName;
            }
            if (c.u32LastError != 0) {
                EXPECT_EQ(OsPlatGetLastError(), c.u32LastError) << c.pszName;
            }
        }
    }
    // The refused opens must leave the files behind them unchanged, including the one reached
    // through the link.
    EXPECT_EQ(OsTestReadFile(PathOf("target")), std::string(64, 'x'));
    EXPECT_EQ(OsTestReadFile(PathOf("open")), std::string(64, 'o'));
}

TEST_F(FileMappingTest, BlockIsMadeWithMode0600WhateverTheUmask)
{
    // The masks run from none to every bit. Under 0777 an open that honoured the umask would leave
    // no permission bits at all, so a 0600 result shows the mode is set regardless of the umask.
    for (mode_t modeUmask : {0000, 0022, 0277, 0777}) {
        // std::to_string prints the mask in decimal, so the names are block0, block18, block191
        // and block511 (022, 0277 and 0777 octal are 18, 191 and 511).
        std::string szPath = PathOf("block" + std::to_string(modeUmask));
        OsPlatFileMapping *pmapping = nullptr;
        mode_t modeSaved = umask(modeUmask);
        EOSSTS eossts = OsPlatFileMappingOpen(szPath.c_str(), 16, 1, nullptr, nullptr, &pmapping, nullptr);
        // The umask is put back before the assert, so a failing case does not leave the process
        // with an odd mask.
        umask(modeSaved);
        ASSERT_EQ(eossts, OS_STS_SUCCESS) << std::oct << modeUmask;
        struct stat st;
        ASSERT_EQ(stat(szPath.c_str(), &st), 0);
        // Masking with 07777 also takes in the setuid, setgid and sticky bits, so these must be
        // clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << modeUmask;
        OsPlatFileMappingClose(pmapping);
        EXPECT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 16, 0, nullptr, nullptr, &pmapping, nullptr), OS_STS_SUCCESS)
            << "a later open accepts the block";
        OsPlatFileMappingClose(pmapping);
    }
}

TEST_F(FileMappingTest, UnlinkLeavesAFileThatReplacedTheMappedOne)
{
    std::string szPath = PathOf("block");
    OsPlatFileMapping *pmapping = nullptr;
    ASSERT_EQ(OsPlatFileMappingOpen(szPath.c_str(), 16, 1, nullptr, nullptr, &pmapping, nullptr), OS_STS_SUCCESS);
    // The name is removed behind the mapping's back and a new file of the same size is written in
    // its place.
    ASSERT_EQ(unlink(szPath.c_str()), 0);
    OsTestWriteFile(szPath, std::string(16, 'n'));
    // The unlink must see that the name no longer refers to the mapped file and leave the new file
    // where it is.
    OsPlatFileMappingUnlink(pmapping);
    EXPECT_TRUE(OsTestExists(szPath));
    OsPlatFileMappingClose(pmapping);
}

} // namespace

namespace {

class FileMappingViewTest : public OsTestEnv {};

TEST_F(FileMappingViewTest, ViewsAtAnOffsetShareOrCopyTheFile)
{
    const size_t kGranularity = 65536;
    std::string szData(2 * kGranularity, 'a');
    szData[kGranularity] = 'b';
    OsTestWriteFile(PathOf("file"), szData);
    OsPlatFile osplatfile;
    ASSERT_EQ(OsPlatFileCreateBlock(PathOf("file").c_str(), OS_PLATCREATE_EXISTING,
                                    OS_PLATFILE_READ | OS_PLATFILE_WRITE, 0, &osplatfile, nullptr),
              OS_STS_SUCCESS);
    void *pvShared = nullptr;
    void *pvCopy = nullptr;
    ASSERT_EQ(OsPlatFileViewMap(&osplatfile, kGranularity, 100, OS_PLATVIEW_READWRITE, &pvShared), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatFileViewMap(&osplatfile, kGranularity, 100, OS_PLATVIEW_COPYONWRITE, &pvCopy), OS_STS_SUCCESS);
    EXPECT_EQ(static_cast<char *>(pvShared)[0], 'b');
    static_cast<char *>(pvCopy)[1] = 'c';
    static_cast<char *>(pvShared)[2] = 's';
    EXPECT_EQ(OsPlatFileViewFlush(static_cast<char *>(pvShared) + 2, 1), OS_STS_SUCCESS);
    std::string szFile = OsTestReadFile(PathOf("file"));
    // The three bytes trace the three writers: "b" from the setup, "a" because the copy view's 'c'
    // never reached the file, and "s" from the shared view.
    EXPECT_EQ(szFile.substr(kGranularity, 3), "bas");
    EXPECT_EQ(OsPlatFileViewUnmap(pvShared, 100), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatFileViewUnmap(pvCopy, 100), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatFileViewMap(&osplatfile, 1, 100, OS_PLATVIEW_READ, &pvShared), OS_STS_SUCCESS);
    OsPlatFileClose(&osplatfile, nullptr);
}

} // namespace
