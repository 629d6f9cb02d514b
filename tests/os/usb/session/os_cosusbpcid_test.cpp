/*
 * Checks the per-PC identity kept in pcid.txt under the configured common folder. OsUsbPcidGet
 * returns the file's GUID when it is valid. When the file is missing, malformed or overlong, it
 * writes and returns a fresh 36-character lower-case GUID. When the path is a link or a fifo, the
 * file is left alone and one identity is kept in memory until OsUsbPcidTerminateStatic. An empty
 * common-folder setting makes the call fail with an empty buffer, and two tests start makers
 * together, as threads and as forked processes, requiring all of them to return what ended up in
 * the file.
 */
#include "usb/session/os_cosusbpcid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosstring.h"
#include "os_testenv.h"

namespace {

class UsbPcidTest : public OsTestStartedEnv {
protected:
    // The flag goes straight to the started environment; it defaults to true, and only the process
    // fixture passes false.
    explicit UsbPcidTest(bool a_blDebug = true) : OsTestStartedEnv(a_blDebug) {}
    void SetUp() override
    {
        // Wrapped so that a fatal failure in the base set-up ends this SetUp before the common
        // folder is pointed anywhere.
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        // Every pcid path is derived from this folder, so each test gets its own file; the
        // empty-folder test overrides it to get no identity at all.
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    }
    // The one place the tests expect the identity to live, relative to the common folder set
    // above.
    std::string PcidPath() const { return PathOf("common/zqscannerservice/filters/pcid.txt"); }
};

// Forks children while the services run: the log stays as configured.
class UsbPcidProcessTest : public UsbPcidTest {
protected:
    UsbPcidProcessTest() : UsbPcidTest(false) {}
};

} // namespace

TEST_F(UsbPcidTest, AMissingIdentityIsMadeOnceAndKept)
{
    // 512 bytes leaves room for the test folder's prefix in front of the fixed tail of the path.
    char szPath[512];
    ASSERT_TRUE(OsUsbGetPcidPath(szPath, sizeof(szPath)));
    EXPECT_EQ(std::string(szPath), PcidPath());
    char szPcid[64];
    ASSERT_TRUE(OsUsbPcidGet(szPcid, sizeof(szPcid)));
    OsGuid guid;
    // 36 is the bare GUID text, 32 hex digits and 4 hyphens, with no braces around it.
    EXPECT_EQ(strlen(szPcid), 36u);
    EXPECT_TRUE(StrToGuid(&guid, szPcid, false));
    // Lowering a copy and comparing it with the original proves that the made identity holds no
    // upper-case letters.
    std::string szLower = szPcid;
    for (char &ch : szLower) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(szLower, szPcid);
    // The file holds exactly the returned text, with nothing added after it.
    EXPECT_EQ(OsTestReadFile(PcidPath()), szPcid);
    char szAgain[64];
    // The second call must read back the file just written rather than make another identity.
    ASSERT_TRUE(OsUsbPcidGet(szAgain, sizeof(szAgain)));
    EXPECT_STREQ(szAgain, szPcid);
}

TEST_F(UsbPcidTest, AValidIdentityStaysAsItIsAndABadOneIsReplaced)
{
    // The folder is made by hand because the file is planted before any call has created it.
    std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
    // A braced, upper-case GUID of 38 characters counts as valid: it is returned verbatim and the
    // file is not rewritten.
    const std::string szBraced = "{0A1B2C3D-0000-1111-2222-333344445555}";
    OsTestWriteFile(PcidPath(), szBraced);
    char szPcid[64];
    ASSERT_TRUE(OsUsbPcidGet(szPcid, sizeof(szPcid)));
    EXPECT_EQ(szPcid, szBraced);
    EXPECT_EQ(OsTestReadFile(PcidPath()), szBraced);

    // Bad content is replaced by a new identity, which is written back; the log line quotes the
    // old content between angle brackets.
    OsTestWriteFile(PcidPath(), "not a guid");
    ASSERT_TRUE(OsUsbPcidGet(szPcid, sizeof(szPcid)));
    EXPECT_EQ(strlen(szPcid), 36u);
    EXPECT_EQ(OsTestReadFile(PcidPath()), szPcid);
    EXPECT_TRUE(OsTestLogContains("Bad pcid (we'll try to make a new one)...<not a guid>"));

    // 100 characters is longer than any GUID form, so the content is treated as bad and replaced.
    OsTestWriteFile(PcidPath(), std::string(100, 'x'));
    ASSERT_TRUE(OsUsbPcidGet(szPcid, sizeof(szPcid)));
    EXPECT_EQ(strlen(szPcid), 36u) << "an overlong file is bad too";
}

// A file that cannot be trusted is left alone, and the process keeps one
// identity of its own until the stack's statics are reset.
TEST_F(UsbPcidTest, AnUnusableFileGivesOneIdentityKeptInMemory)
{
    // Each case plants something unusable at the pcid path; the second argument is a spare file
    // outside the filters folder.
    struct Case {
        const char *szCase;
        void (*pfnPlant)(const std::string &a_szPath, const std::string &a_szOther);
    };
    const std::vector<Case> vcase{
        {"a link", [](const std::string &a_szPath, const std::string &a_szOther) {
             // The link's target holds a valid GUID, so the check further down proves a linked
             // file is not read.
             OsTestWriteFile(a_szOther, "0a1b2c3d-0000-1111-2222-333344445555");
             std::filesystem::create_symlink(a_szOther, a_szPath);
         }},
        {"a fifo",
         [](const std::string &a_szPath, const std::string &) { ASSERT_EQ(mkfifo(a_szPath.c_str(), 0600), 0); }},
    };
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szCase);
        std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
        // std::filesystem::remove deletes a link itself rather than its target, so each case
        // starts with an empty path.
        std::filesystem::remove(PcidPath());
        c.pfnPlant(PcidPath(), PathOf("other.txt"));
        char szFirst[64] = {};
        char szSecond[64] = {};
        // Both calls run on the same planted path; the second must reuse the identity the first
        // kept in memory.
        ASSERT_TRUE(OsUsbPcidGet(szFirst, sizeof(szFirst)));
        ASSERT_TRUE(OsUsbPcidGet(szSecond, sizeof(szSecond)));
        EXPECT_EQ(strlen(szFirst), 36u);
        EXPECT_STREQ(szSecond, szFirst) << "one PC for the process's life";
        EXPECT_NE(std::string(szFirst), "0a1b2c3d-0000-1111-2222-333344445555");
        // Releasing the statics drops the in-memory identity, so the next call makes a different
        // one.
        OsUsbPcidTerminateStatic();
        ASSERT_TRUE(OsUsbPcidGet(szSecond, sizeof(szSecond)));
        EXPECT_STRNE(szSecond, szFirst) << "the reset forgets it";
        // Released again so that the next case, and the next test, start without a kept identity.
        OsUsbPcidTerminateStatic();
    }
}

TEST_F(UsbPcidTest, WithoutAServiceFolderThereIsNoIdentity)
{
    // With no common folder there is no path to build.
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, "");
    // Pre-filled so that the check below proves a failing call empties the buffer.
    char szPcid[64] = "x";
    EXPECT_FALSE(OsUsbPcidGet(szPcid, sizeof(szPcid)));
    EXPECT_STREQ(szPcid, "");
}

// Makers starting at once all end with the identity committed first.
TEST_F(UsbPcidTest, MakersAtOnceAgreeOnOneIdentity)
{
    // Eight threads over 20 rounds raise the chance that several find the file missing at the same
    // moment.
    constexpr int kMakers = 8;
    for (int lRound = 0; lRound < 20; ++lRound) {
        // Each round starts with no file, so every thread takes the making path.
        std::filesystem::remove(PcidPath());
        std::vector<std::string> vszPcid(kMakers);
        std::vector<std::thread> vthread;
        for (int i = 0; i < kMakers; ++i) {
            // Each thread writes only its own slot of vszPcid, and the vector is read only after
            // every join.
            vthread.emplace_back([&vszPcid, i] {
                char szPcid[64] = {};
                OsUsbPcidGet(szPcid, sizeof(szPcid));
                vszPcid[i] = szPcid;
            });
        }
        for (std::thread &thread : vthread) {
            thread.join();
        }
        std::string szFile = OsTestReadFile(PcidPath());
        // A single 36-character identity in the file means no two makers' writes ended up mixed or
        // appended.
        ASSERT_EQ(szFile.size(), 36u);
        for (const std::string &szPcid : vszPcid) {
            // Every thread, including those that lost the race, must return the identity that the
            // file kept.
            ASSERT_EQ(szPcid, szFile) << "round " << lRound;
        }
    }
}

// Processes starting at once all end with the identity committed first.
TEST_F(UsbPcidProcessTest, ProcessesAtOnceAgreeOnOneIdentity)
{
    constexpr int kProcesses = 4;
    for (int lRound = 0; lRound < 5; ++lRound) {
        std::filesystem::remove(PcidPath());
        // A fresh gate name per round keeps children of a later round from seeing an earlier
        // round's gate.
        std::string szGate = PathOf("gate" + std::to_string(lRound));
        std::vector<std::unique_ptr<OsTestChild>> vpchild;
        for (int i = 0; i < kProcesses; ++i) {
            std::string szOut = PathOf("pcid" + std::to_string(lRound) + "-" + std::to_string(i));
            vpchild.push_back(std::make_unique<OsTestChild>([szGate, szOut] {
                // Each child polls for the gate up to 5000 times, 1 ms apart (about 5 s), then
                // calls anyway, so that all of them call close together.
                for (int lWait = 0; lWait < 5000 && !std::filesystem::exists(szGate); ++lWait) {
                    usleep(1000);
                }
                char szPcid[64] = {};
                bool blMade = OsUsbPcidGet(szPcid, sizeof(szPcid));
                // A child shares no memory with the test, so it reports its identity through a
                // file named after its round and index.
                OsTestWriteFile(szOut, szPcid);
                // 0 only when OsUsbPcidGet succeeded.
                return blMade ? 0 : 1;
            }));
        }
        // The gate opens only after all four children exist.
        OsTestWriteFile(szGate, "");
        for (std::unique_ptr<OsTestChild> &pchild : vpchild) {
            // Each child's answer is expected to be its 0 from the lambda, meaning it obtained an
            // identity.
            ASSERT_EQ(pchild->Answer(), 0) << "round " << lRound;
        }
        std::string szFile = OsTestReadFile(PcidPath());
        ASSERT_EQ(szFile.size(), 36u);
        for (int i = 0; i < kProcesses; ++i) {
            // The file names are rebuilt the same way each child built szOut, so every child is
            // compared with the one committed identity.
            EXPECT_EQ(OsTestReadFile(PathOf("pcid" + std::to_string(lRound) + "-" + std::to_string(i))), szFile)
                << "round " << lRound;
        }
    }
}
