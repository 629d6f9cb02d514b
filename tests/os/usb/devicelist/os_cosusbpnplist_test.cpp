/*
 * Exercises COsUsbPnpList, a list of USB devices shared between processes through one file in the
 * configured common directory. The file holds a header in slot 0, then fixed-size slots, each
 * preceded by lock bytes; publishers write records there and readers poll for entries added,
 * removed or changed. The fixture points the common directory at a fresh folder and shortens lock
 * waits. Child processes publish and hold records, so crashed holders, concurrent adds and the
 * trimming of the file can be checked from outside. A final churn test runs many writers and
 * readers at once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosusbpnplist.h"

namespace {

constexpr size_t kPnpListReport = 131072;
// Slot n's lock bytes start at n strides and its data LOCKSIZE bytes later, which is what SlotData
// and the raw locks below assume. With the header's slot size of 4096 and lock size of 8, a stride
// is 4104 bytes.
constexpr uint64_t kPnpListStride = OS_USBPNPLIST_SLOTSIZE + OS_USBPNPLIST_LOCKSIZE;

class PnpListTest : public OsTestStartedEnv {
protected:
    PnpListTest() : OsTestStartedEnv(false) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        ASSERT_EQ(mkdir(PathOf("common").c_str(), 0755), 0);
        m_szCommon = PathOf("common");
        // Each test gets its own common directory, so pnp.list starts absent. The wait override of
        // 300 keeps busy cases short, and TearDown resets it to 0 so the product's own waits apply
        // again.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_szCommon.c_str());
        g_lOsUsbPnpListTimeoutOverride = 300;
    }

    void TearDown() override
    {
        g_lOsUsbPnpListTimeoutOverride = 0;
        OsTestStartedEnv::TearDown();
    }

    std::string ListPath() const { return m_szCommon + "/pnp.list"; }

    std::string SlotData(uint32_t a_u32Slot) const
    {
        std::string szFile = OsTestReadFile(ListPath());
        size_t sizetAt = OS_USBPNPLIST_LOCKSIZE + a_u32Slot * kPnpListStride;
        // A slot past the end of the file reads as an empty string, which lets tests tell a slot
        // that was cut off from one that was zeroed.
        return sizetAt < szFile.size() ? szFile.substr(sizetAt, OS_USBPNPLIST_SLOTSIZE) : "";
    }

    static bool Logged(const std::string &a_szText) { return OsTestLogContains(a_szText); }

private:
    std::string m_szCommon;
};

std::string PnpListRecord(const std::string &a_szModel, const std::string &a_szFile, const std::string &a_szSerial,
                          const std::string &a_szMore = "")
{
    return "<device><model>" + a_szModel + "</model><devicefilename>" + a_szFile +
           "</devicefilename><vid>4d1</vid><pid>" + "2b" + "</pid><serialnumber>" + a_szSerial +
           "</serialnumber><devicetype>models</devicetype><usb>true</usb>" + a_szMore + "</device>";
}

// A record of exactly a_sizetLength characters.
std::string PnpListRecordOfLength(const std::string &a_szModel, size_t a_sizetLength)
{
    // Padding goes inside a pad element so the record stays well formed. a_sizetLength must be at
    // least the unpadded record's size.
    std::string szRecord = PnpListRecord(a_szModel, "\\\\.\\Usbscan1", "S1", "<pad></pad>");
    size_t sizetPad = a_sizetLength - szRecord.size();
    szRecord.insert(szRecord.find("</pad>"), std::string(sizetPad, 'x'));
    return szRecord;
}

std::string PnpListPoll(COsUsbPnpList *a_posusbpnplist, bool a_blForce = true)
{
    // The buffer starts filled with 'z' rather than zeros, so the returned string is exactly what
    // Poll terminated. An empty string means Poll reported no change.
    std::vector<char> achReport(kPnpListReport, 'z');
    EXPECT_EQ(a_posusbpnplist->Poll(achReport.data(), achReport.size(), a_blForce, true), OS_STS_SUCCESS);
    return achReport.data();
}

size_t PnpListCount(const std::string &a_szText, const std::string &a_szPart)
{
    size_t sizetCount = 0;
    for (size_t sizetAt = a_szText.find(a_szPart); sizetAt != std::string::npos;
         sizetAt = a_szText.find(a_szPart, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
}

uint64_t PnpListFileSize(const std::string &a_szPath)
{
    struct stat st {};
    // A missing file reads as size 0.
    return stat(a_szPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The USB key of PnpListRecord's ids.
OsUsbFind PnpListKey(const char *a_szSerial)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x4d1;
    osusbfind.lPid = 0x2b;
    strcpy(osusbfind.szSerialNumber, a_szSerial);
    return osusbfind;
}

// Publishes a record in a child of its own and holds it: the answer is the
// first slot, or 200 + the status of a failed Add.
int PnpListPublish(const std::string &a_szRecord)
{
    try {
        // The object is never deleted, so its slot stays held until the child ends. Answers of 200
        // and up set a failed Add or constructor apart from a slot number.
        auto *posusbpnplist = new COsUsbPnpList(nullptr, "", nullptr);
        uint32_t u32Slot = 0;
        EOSSTS eossts = posusbpnplist->Add(a_szRecord.c_str(), &u32Slot, true);
        return eossts == OS_STS_SUCCESS ? static_cast<int>(u32Slot) : 200 + eossts;
    } catch (const COsUsbPnpListError &error) {
        return 200 + error.eossts;
    }
}

TEST_F(PnpListTest, NewFileHasTheHeaderAndGrowsByWholeSlots)
{
    // umask(0) lets the test see the mode the list sets by itself. A reader, given a null record,
    // creates the file.
    mode_t modeOld = umask(0);
    COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
    umask(modeOld);
    struct stat st {};
    ASSERT_EQ(stat(ListPath().c_str(), &st), 0);
    // Shared with the group, never writable by everyone whatever the umask.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    std::string szFile = OsTestReadFile(ListPath());
    // A fresh file is SLOTSIZE + 1 bytes long, with the NUL-terminated header at offset 8, just
    // after slot 0's lock bytes.
    ASSERT_EQ(szFile.size(), OS_USBPNPLIST_SLOTSIZE + 1u);
    std::string szHeader = "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>";
    EXPECT_EQ(szFile.substr(8, szHeader.size() + 1), szHeader + std::string(1, '\0'));

    COsUsbPnpList osusbpnplistWriter(nullptr, "", nullptr);
    uint32_t u32Slot = 0;
    // The first Add takes slot 1 and grows the file to two whole strides.
    ASSERT_EQ(osusbpnplistWriter.Add(PnpListRecord("m1", "f1", "s1").c_str(), &u32Slot, false), OS_STS_SUCCESS);
    EXPECT_EQ(u32Slot, 1u);
    EXPECT_EQ(PnpListFileSize(ListPath()), 2 * kPnpListStride);
    EXPECT_EQ(SlotData(1).rfind(PnpListRecord("m1", "f1", "s1"), 0), 0u);
}

// A record needs room for its terminator: one of exactly k slots' size
// takes k + 1, or it would run into the next record.
TEST_F(PnpListTest, RecordTakesItsLengthPlusTerminatorInSlots)
{
    struct Case {
        size_t sizetLength;
        EOSSTS eossts;
        uint64_t u64Slots;
    };
    // A record needs length / 4096 + 1 slots: 4095 characters fit in one slot, 4096 need two and
    // 8192 need three. Sixteen slots is the limit, so 65535 characters succeed and 65536 fail. The
    // file then spans that many strides plus the header's.
    const Case acase[] = {
        {300, OS_STS_SUCCESS, 1},
        {4095, OS_STS_SUCCESS, 1},
        {4096, OS_STS_SUCCESS, 2},
        {8191, OS_STS_SUCCESS, 2},
        {8192, OS_STS_SUCCESS, 3},
        {16 * 4096 - 1, OS_STS_SUCCESS, 16},
        {16 * 4096, OS_STS_FAIL, 0},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.sizetLength);
        // The file is removed each round, so every record starts at slot 1 and the file size
        // reflects this record alone.
        unlink(ListPath().c_str());
        COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
        std::string szRecord = PnpListRecordOfLength("big", c.sizetLength);
        ASSERT_EQ(szRecord.size(), c.sizetLength);
        {
            COsUsbPnpList osusbpnplistWriter(nullptr, "", nullptr);
            EXPECT_EQ(osusbpnplistWriter.Add(szRecord.c_str(), nullptr, false), c.eossts);
            if (c.eossts == OS_STS_SUCCESS) {
                EXPECT_EQ(PnpListFileSize(ListPath()), (1 + c.u64Slots) * kPnpListStride);
                std::string szReport = PnpListPoll(&osusbpnplistReader);
                // substr(8) skips the record's "<device>", so the forced report must show the
                // record with the added marker inserted right after that tag.
                EXPECT_NE(szReport.find("<device><pnp>added</pnp>" + szRecord.substr(8)), std::string::npos);
            }
        }
    }
}

TEST_F(PnpListTest, ChildrenAddingAtOnceGetDisjointRuns)
{
    // The four children contend for the locks at once, so the wait is raised far above the
    // fixture's 300 to keep any of them from timing out.
    g_lOsUsbPnpListTimeoutOverride = 20000;
    int ahGo[2];
    ASSERT_EQ(pipe(ahGo), 0);
    const size_t asizetLength[] = {200, 5000, 300, 9000};
    std::vector<std::unique_ptr<OsTestChild>> aposchild;
    for (size_t sizet = 0; sizet < std::size(asizetLength); ++sizet) {
        std::string szRecord = PnpListRecordOfLength("m" + std::to_string(sizet), asizetLength[sizet]);
        // Each child blocks on the pipe until the parent writes four bytes, one per child, so the
        // Adds start together. An answer of 255 means no byte came within 30 s.
        aposchild.push_back(std::make_unique<OsTestChild>([&, szRecord]() {
            struct pollfd pfd = {ahGo[0], POLLIN, 0};
            char ch = 0;
            if (poll(&pfd, 1, 30000) != 1 || read(ahGo[0], &ch, 1) != 1) {
                return 255;
            }
            return PnpListPublish(szRecord);
        }));
    }
    ASSERT_EQ(write(ahGo[1], "xxxx", 4), 4);
    std::vector<std::pair<int, int>> aRuns;
    for (size_t sizet = 0; sizet < aposchild.size(); ++sizet) {
        int lSlot = aposchild[sizet]->Answer();
        ASSERT_GE(lSlot, 1);
        ASSERT_LT(lSlot, 200);
        // Answers from 1 to 199 are slots. A record of n characters spans n / 4096 + 1 slots: 5000
        // gives 2 and 9000 gives 3. Once the runs are sorted by first slot, each must end at or
        // before the next one starts.
        aRuns.emplace_back(lSlot, lSlot + static_cast<int>(asizetLength[sizet] / 4096 + 1));
    }
    std::sort(aRuns.begin(), aRuns.end());
    for (size_t sizet = 1; sizet < aRuns.size(); ++sizet) {
        EXPECT_LE(aRuns[sizet - 1].second, aRuns[sizet].first);
    }
    COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
    std::string szReport = PnpListPoll(&osusbpnplistReader);
    EXPECT_EQ(PnpListCount(szReport, "<pnp>added</pnp>"), 4u) << szReport;
    close(ahGo[0]);
    close(ahGo[1]);
}

TEST_F(PnpListTest, KilledHolderIsZeroedAndReportedRemoved)
{
    OsTestChild oschild([] { return PnpListPublish(PnpListRecord("gone", "f9", "s9")); });
    ASSERT_EQ(oschild.Answer(), 1);
    COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
    EXPECT_NE(PnpListPoll(&osusbpnplistReader).find("<pnp>added</pnp><model>gone</model>"), std::string::npos);
    // The second poll is empty because nothing changed since the first.
    EXPECT_EQ(PnpListPoll(&osusbpnplistReader), "");
    oschild.Kill();
    ASSERT_EQ(SlotData(1).rfind("<device>", 0), 0u) << "nobody has read the file yet";
    // Only the next poll must notice the killed holder: it reports the removal and leaves the file
    // at the header's single stride.
    std::string szReport = PnpListPoll(&osusbpnplistReader);
    EXPECT_EQ(szReport.rfind("<pnpchange>\n<device><pnp>removed</pnp><model>gone</model>", 0), 0u) << szReport;
    EXPECT_EQ(PnpListFileSize(ListPath()), kPnpListStride) << "the last slot, zeroed, is cut off";
    EXPECT_EQ(PnpListPoll(&osusbpnplistReader), "");
}

// OFD locks belong to the open file: a second object of the same process
// must leave the first one's slots alone, as another process does.
TEST_F(PnpListTest, LiveHolderSurvivesEverySweep)
{
    OsTestChild oschild([] { return PnpListPublish(PnpListRecord("child", "fc", "sc")); });
    ASSERT_EQ(oschild.Answer(), 1);
    // Slot 1 is held by another process and slot 2 by a different object of this process, while
    // two more objects of this process sweep three times each.
    COsUsbPnpList osusbpnplistOwn(nullptr, PnpListRecord("own", "fo", "so").c_str(), nullptr);
    COsUsbPnpList osusbpnplistFirst(nullptr, nullptr, nullptr);
    COsUsbPnpList osusbpnplistSecond(nullptr, nullptr, nullptr);
    for (int l = 0; l < 3; ++l) {
        PnpListPoll(&osusbpnplistFirst);
        PnpListPoll(&osusbpnplistSecond);
    }
    EXPECT_EQ(SlotData(1).rfind(PnpListRecord("child", "fc", "sc"), 0), 0u);
    EXPECT_EQ(SlotData(2).rfind(PnpListRecord("own", "fo", "so"), 0), 0u);
    // A writer constructed afterwards must still report both records in its first forced poll.
    COsUsbPnpList osusbpnplistLate(nullptr, "", nullptr);
    std::string szReport = PnpListPoll(&osusbpnplistLate);
    EXPECT_NE(szReport.find("<model>child</model>"), std::string::npos) << szReport;
    EXPECT_NE(szReport.find("<model>own</model>"), std::string::npos) << szReport;
}

TEST_F(PnpListTest, HeldFullLockFailsAddWithBusy)
{
    { COsUsbPnpList osusbpnplistCreator(nullptr, nullptr, nullptr); }
    std::string szPath = ListPath();
    // The child locks byte 0, slot 0's lock bytes, which the log names the full lock. posfile is
    // never freed, so the lock stays held while the child lives.
    OsTestChild oschild([szPath] {
        auto *posfile = new COsFile();
        if (posfile->Open(szPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE,
                          OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
            return 1;
        }
        return static_cast<int>(posfile->Lock(0, 1, 0, "hold", 0));
    });
    ASSERT_EQ(oschild.Answer(), 0);
    COsUsbPnpList osusbpnplist(nullptr, "", nullptr);
    // With the full lock held elsewhere, Add fails with OS_STS_BUSY after the short wait, and even
    // a reader's constructor throws BUSY.
    EXPECT_EQ(osusbpnplist.Add(PnpListRecord("m", "f", "s").c_str(), nullptr, false), OS_STS_BUSY);
    EXPECT_TRUE(Logged("usbpnp>>> filelock pnplist.full     failed..."));
    try {
        COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
        ADD_FAILURE() << "constructed without the full lock";
    } catch (const COsUsbPnpListError &error) {
        EXPECT_EQ(error.eossts, OS_STS_BUSY);
    }
}

TEST_F(PnpListTest, RefusedHeaderFailsWithOne)
{
    struct Case {
        const char *pszHeader;
        const char *pszLine;
    };
    const Case acase[] = {
        {"<header><version>1</version><slotsize>256</slotsize><locksize>8</locksize></header>", "Bad slotsize"},
        {"<header><version>1</version><slotsize>1048576000</slotsize><locksize>8</locksize></header>",
         "Bad slotsize"},
        {"<header><version>1</version><slotsize>4096</slotsize><locksize>4</locksize></header>", "Bad locksize"},
        {"<header><version>0</version><slotsize>4096</slotsize><locksize>8</locksize></header>", "Bad version"},
        {"<header>", "Can't find the header"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszHeader);
        // Each file holds slot 0's eight lock bytes, the header under test and enough NULs to pass
        // one slot. Slot sizes of 256 and 1048576000 are both refused, as are lock size 4, version
        // 0 and a header with no end. Each makes the constructor throw OS_STS_FAIL and log its
        // reason.
        OsTestWriteFile(ListPath(), std::string(8, '\0') + c.pszHeader + std::string(5000, '\0'));
        try {
            COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
            ADD_FAILURE() << "header taken";
        } catch (const COsUsbPnpListError &error) {
            EXPECT_EQ(error.eossts, OS_STS_FAIL);
        }
        EXPECT_TRUE(Logged(c.pszLine));
    }
}

// Reads must not rewrite unchanged bytes: each write moves the file's time
// and wakes every watcher, which reads again.
TEST_F(PnpListTest, ReadsLeaveAFileWithFreeSlotsUntouched)
{
    COsUsbPnpList osusbpnplistCreator(nullptr, nullptr, nullptr);
    {
        // The publisher is destroyed at once, and the creator's poll takes that change before the
        // time is reset.
        COsUsbPnpList osusbpnplistGone(nullptr, PnpListRecord("m", "f", "s").c_str(), nullptr);
    }
    PnpListPoll(&osusbpnplistCreator);
    // The file's times are set to a fixed past moment. Three more polls and three fresh
    // constructors must leave the modification time there.
    struct timespec atimespec[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ListPath().c_str(), atimespec, 0), 0);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(PnpListPoll(&osusbpnplistCreator), "");
        COsUsbPnpList osusbpnplistOther(nullptr, nullptr, nullptr);
    }
    struct stat st {};
    ASSERT_EQ(stat(ListPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
}

// Free slots at the end are cut off by the next read: the file shrinks back
// as scanners leave, and a watcher still hears of each record the cut took.
TEST_F(PnpListTest, FreeSlotsAtTheEndAreCutOff)
{
    COsUsbPnpList osusbpnplistWatcher(nullptr, nullptr, nullptr);
    // Four publishers fill slots 1 to 4, so the file is five strides long with the header.
    auto posFirst = std::make_unique<COsUsbPnpList>(nullptr, PnpListRecord("m1", "f1", "s1").c_str(), nullptr);
    std::vector<std::unique_ptr<COsUsbPnpList>> vposTail;
    for (int i = 2; i <= 4; ++i) {
        std::string szN = std::to_string(i);
        vposTail.push_back(
            std::make_unique<COsUsbPnpList>(nullptr, PnpListRecord("m" + szN, "f" + szN, "s" + szN).c_str(), nullptr));
    }
    EXPECT_EQ(PnpListCount(PnpListPoll(&osusbpnplistWatcher), "<pnp>added</pnp>"), 4u);
    EXPECT_EQ(PnpListFileSize(ListPath()), 5 * kPnpListStride);
    // Dropping slots 2 to 4 leaves slot 1 as the last held slot.
    vposTail.clear();
    // Another reader's pass makes the cut before the watcher looks.
    COsUsbPnpList osusbpnplistOther(nullptr, nullptr, nullptr);
    EXPECT_EQ(PnpListFileSize(ListPath()), 2 * kPnpListStride) << "cut after the last held slot";
    EXPECT_EQ(PnpListCount(PnpListPoll(&osusbpnplistWatcher), "<pnp>removed</pnp>"), 3u);
    // Dropping the first publisher too leaves only the header, and a new Add takes slot 1 again.
    posFirst.reset();
    EXPECT_EQ(PnpListCount(PnpListPoll(&osusbpnplistWatcher), "<pnp>removed</pnp>"), 1u);
    EXPECT_EQ(PnpListFileSize(ListPath()), kPnpListStride) << "only the header is left";
    uint32_t u32Slot = 0;
    COsUsbPnpList osusbpnplistAgain(nullptr, "", nullptr);
    ASSERT_EQ(osusbpnplistAgain.Add(PnpListRecord("m5", "f5", "s5").c_str(), &u32Slot, false), OS_STS_SUCCESS);
    EXPECT_EQ(u32Slot, 1u);
    EXPECT_EQ(SlotData(1).rfind(PnpListRecord("m5", "f5", "s5"), 0), 0u);
}

TEST_F(PnpListTest, SlotsPastTheLastFlagAreIgnoredAndNeverAppended)
{
    constexpr uint32_t kSlots = 600;
    {
        COsUsbPnpList osusbpnplistCreator(nullptr, nullptr, nullptr);
    }
    // The file is stretched to 600 strides, and a record is written at slot 560's data offset, 8 +
    // 560 strides.
    ASSERT_EQ(truncate(ListPath().c_str(), static_cast<off_t>(kSlots * kPnpListStride)), 0);
    std::string szFar = PnpListRecord("far", "ff", "sf");
    int hFile = open(ListPath().c_str(), O_RDWR);
    ASSERT_GE(hFile, 0);
    ASSERT_EQ(pwrite(hFile, szFar.data(), szFar.size(), static_cast<off_t>(8 + 560 * kPnpListStride)),
              static_cast<ssize_t>(szFar.size()));
    // Every slot that counts is held by another description.
    for (uint32_t u32Slot = 1; u32Slot < OS_USBPNPLIST_MAXSLOTS; ++u32Slot) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(u32Slot * kPnpListStride);
        fl.l_len = 1;
        ASSERT_EQ(fcntl(hFile, F_OFD_SETLK, &fl), 0);
    }
    COsUsbPnpList osusbpnplist(nullptr, "", nullptr);
    // The poll must not report the far record, and Add must fail rather than grow the file. The
    // size stays at 600 strides.
    EXPECT_EQ(PnpListPoll(&osusbpnplist), "");
    EXPECT_EQ(osusbpnplist.Add(PnpListRecord("m", "f", "s").c_str(), nullptr, false), OS_STS_FAIL);
    EXPECT_EQ(PnpListFileSize(ListPath()), kSlots * kPnpListStride);
    close(hFile);
}

TEST_F(PnpListTest, UpdateSlotStaysInTheRecordsRun)
{
    COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
    COsUsbPnpList osusbpnplistFirst(nullptr, "", nullptr);
    COsUsbPnpList osusbpnplistSecond(nullptr, "", nullptr);
    uint32_t u32First = 0;
    uint32_t u32Second = 0;
    // A 4000-character record fits in one slot, so the second publisher's record lands in the very
    // next slot.
    ASSERT_EQ(osusbpnplistFirst.Add(PnpListRecordOfLength("first", 4000).c_str(), &u32First, true), OS_STS_SUCCESS);
    ASSERT_EQ(osusbpnplistSecond.Add(PnpListRecord("second", "f2", "s2").c_str(), &u32Second, true),
              OS_STS_SUCCESS);
    ASSERT_EQ(u32Second, u32First + 1);
    PnpListPoll(&osusbpnplistReader);
    std::string szSecond = SlotData(u32Second);
    struct Case {
        uint32_t u32Slot;
        size_t sizetEvents;
        EOSSTS eossts;
    };
    // An events element is 17 + n characters long. Slot 0, the header, is refused, as is the slot
    // after the second record, which nobody holds. 200 e's overflow the first record's single
    // slot, while 40 e's fit. The neighbour's slot must stay byte for byte unchanged each time.
    const Case acase[] = {
        {0, 10, OS_STS_FAIL},
        {u32First, 200, OS_STS_FAIL},
        {u32Second + 1, 10, OS_STS_FAIL},
        {u32First, 40, OS_STS_SUCCESS},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.u32Slot);
        std::string szEvents = "<events>" + std::string(c.sizetEvents, 'e') + "</events>";
        EXPECT_EQ(osusbpnplistFirst.UpdateSlot(c.u32Slot, nullptr, szEvents.c_str()), c.eossts);
        EXPECT_EQ(SlotData(u32Second), szSecond);
    }
    std::string szReport = PnpListPoll(&osusbpnplistReader);
    // Only the successful update is reported, as a single events entry; the failed ones report
    // nothing.
    EXPECT_EQ(PnpListCount(szReport, "<pnp>events</pnp>"), 1u) << szReport;
    EXPECT_EQ(PnpListCount(szReport, "<pnp>"), 1u) << szReport;
    EXPECT_EQ(PnpListPoll(&osusbpnplistReader), "");
}

TEST_F(PnpListTest, ChangeReportsOfAnotherProcess)
{
    COsUsbPnpList osusbpnplistReader(nullptr, nullptr, nullptr);
    std::string szFlatbed = PnpListRecord("flat", "fb", "sb", "<devicetype>flatbed</devicetype>");
    auto poschild = std::make_unique<OsTestChild>([&] { return PnpListPublish(szFlatbed); });
    ASSERT_EQ(poschild->Answer(), 1);
    // A non-forced poll wraps the record's inner text in a resource element. size - 17 drops the
    // 8-character "<device>" and the 9-character "</device>".
    EXPECT_EQ(PnpListPoll(&osusbpnplistReader, false),
              "<pnpchange>\n<device><pnp>added</pnp><resource>" + szFlatbed.substr(8, szFlatbed.size() - 17) +
                  "</resource></device></pnpchange>");
    OsTestChild oschildEvents([] {
        try {
            COsUsbPnpList osusbpnplist(nullptr, "", nullptr);
            // An object in another process updates slot 1, which the first child holds, and the
            // test expects this to succeed.
            return static_cast<int>(osusbpnplist.UpdateSlot(1, nullptr, "<events>scan</events>"));
        } catch (const COsUsbPnpListError &error) {
            return 200 + error.eossts;
        }
    });
    ASSERT_EQ(oschildEvents.Answer(), 0);
    std::string szReport = PnpListPoll(&osusbpnplistReader, false);
    // An events change lists the inner text, unwrapped, followed by the new events.
    EXPECT_EQ(szReport, "<pnpchange>\n<device><pnp>events</pnp>" + szFlatbed.substr(8, szFlatbed.size() - 17) +
                            "<events>scan</events></device></pnpchange>");
    // Release lets the child end, and the next poll reports the removal and closes the report with
    // </pnpchange>.
    poschild->Release();
    szReport = PnpListPoll(&osusbpnplistReader);
    EXPECT_EQ(szReport.rfind("<pnpchange>\n<device><pnp>removed</pnp><model>flat</model>", 0), 0u) << szReport;
    EXPECT_EQ(szReport.substr(szReport.size() - 12), "</pnpchange>");
}

TEST_F(PnpListTest, QueriesReadTheListedRecords)
{
    COsUsbPnpList osusbpnplistA(nullptr, PnpListRecord("ma", "fa", "sa").c_str(), nullptr);
    COsUsbPnpList osusbpnplistB(
        nullptr, PnpListRecord("mb", "fb", "sb", "<resourcedevicefilename>fa</resourcedevicefilename>").c_str(),
        nullptr);
    ASSERT_EQ(SlotData(0).rfind("<header><version>1</version>", 0), 0u) << "the first publisher keeps the header";
    COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
    struct Case {
        const char *pszName;
        EOSSTS eossts;
    };
    // fa is BUSY because B names it as its resourcedevicefilename. fb is listed and unclaimed, so
    // it answers SUCCESS, and an unknown name gives FILENOTFOUND.
    for (const Case &c : {Case{"fa", OS_STS_BUSY}, Case{"fb", OS_STS_SUCCESS}, Case{"fz", OS_STS_FILENOTFOUND}}) {
        EXPECT_EQ(osusbpnplist.IsResourceAvailable(c.pszName), c.eossts) << c.pszName;
    }
    // Model and file name differ from B's, yet the record with serial sb finds slot 2; an unknown
    // serial gives 0.
    EXPECT_EQ(osusbpnplist.GetSlot(PnpListRecord("x", "y", "sb").c_str()), 2u);
    EXPECT_EQ(osusbpnplist.GetSlot(PnpListRecord("x", "y", "zz").c_str()), 0u);
    char szSerials[16];
    ASSERT_EQ(osusbpnplist.GetSerialNumbers(szSerials, sizeof(szSerials)), OS_STS_SUCCESS);
    // Serial numbers come back NUL-separated, with an extra NUL at the end.
    EXPECT_EQ(std::string(szSerials, 7), std::string("sa\0sb\0\0", 7));

    OsUsbFind osusbfind = PnpListKey("sb");
    OsUsbInfo osusbinfo{};
    // The key is wire, vid, pid and serial. The test expects state 2 and connection 1 for a listed
    // record.
    ASSERT_EQ(osusbpnplist.Find(&osusbinfo, &osusbfind, false), OS_STS_SUCCESS);
    EXPECT_EQ(osusbinfo.lState, 2);
    EXPECT_EQ(osusbinfo.osusbfind.eosusbconnection, 1);
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    // With the wire changed to ETHER the reader finds nothing. A's Find with the last argument
    // true still succeeds and returns A's own values.
    EXPECT_EQ(osusbpnplist.Find(&osusbinfo, &osusbfind, false), OS_STS_FILENOTFOUND);
    ASSERT_EQ(osusbpnplistA.Find(&osusbinfo, &osusbfind, true), OS_STS_SUCCESS);
    EXPECT_STREQ(osusbinfo.osusbfind.szSerialNumber, "sa");
    EXPECT_EQ(osusbinfo.osusbfind.lVid, 0x4d1);
}

TEST_F(PnpListTest, WithoutARootTheListIsNotOpened)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, "");
    // A reader and a publisher both throw when the common root is empty, and the log shows that no
    // Open was tried.
    for (const char *pszRecord : {static_cast<const char *>(nullptr), "<device></device>"}) {
        EXPECT_THROW(COsUsbPnpList(nullptr, pszRecord, nullptr), COsUsbPnpListError);
    }
    EXPECT_TRUE(Logged("usbpnp>>> no root for pnp.list..."));
    EXPECT_FALSE(Logged("usbpnp>>> Open failed..."));
}

// The device-list writer escapes '&', '<' and '>' inside CDATA too.
TEST_F(PnpListTest, ValuesAreReadUnescaped)
{
    // The record is published escaped, and the queries compare and return the unescaped values.
    COsUsbPnpList osusbpnplistA(nullptr, PnpListRecord("m&amp;a", "f&lt;a&gt;", "S&amp;1").c_str(), nullptr);
    COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
    EXPECT_EQ(osusbpnplist.IsResourceAvailable("f<a>"), OS_STS_SUCCESS);
    char szSerials[16];
    ASSERT_EQ(osusbpnplist.GetSerialNumbers(szSerials, sizeof(szSerials)), OS_STS_SUCCESS);
    EXPECT_STREQ(szSerials, "S&1");
    OsUsbFind osusbfind = PnpListKey("S&1");
    OsUsbInfo osusbinfo{};
    EXPECT_EQ(osusbpnplist.Find(&osusbinfo, &osusbfind, false), OS_STS_SUCCESS);
    ASSERT_EQ(osusbpnplistA.Find(&osusbinfo, &osusbfind, true), OS_STS_SUCCESS);
    EXPECT_STREQ(osusbinfo.osusbfind.szSerialNumber, "S&1");
    EXPECT_STREQ(osusbinfo.osusbfind.szDevicefilename, "f<a>");

    char szValue[4];
    // a&b is three characters plus the terminator, so it fits in four bytes. abcd needs five, so
    // the call fails and leaves an empty string.
    EXPECT_TRUE(OsUsbPnpListValue("<v><![CDATA[a&amp;b]]></v>", "v", szValue, sizeof(szValue)));
    EXPECT_STREQ(szValue, "a&b") << "the width counts the unescaped value";
    EXPECT_FALSE(OsUsbPnpListValue("<v>abcd</v>", "v", szValue, sizeof(szValue)));
    EXPECT_STREQ(szValue, "");
}

struct PnpListWatch {
    COsUsbPnpList *posusbpnplist = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> ablInitial;
    std::string szReports;
};

// Reads the initial flag and the user pointer given to MonitorStart, then polls the shared object
// with force. Both are recorded under the mutex before the waiting test is woken.
EOSSTS PnpListOnChange(COsFile *a_posfile)
{
    uint8_t blInitial = 0;
    void *pvUser = nullptr;
    a_posfile->MonitorGet(&blInitial, nullptr, 0, nullptr, nullptr, &pvUser);
    auto *poswatch = static_cast<PnpListWatch *>(pvUser);
    std::string szReport = PnpListPoll(poswatch->posusbpnplist);
    std::lock_guard<std::mutex> lock(poswatch->mutex);
    poswatch->ablInitial.push_back(blInitial);
    poswatch->szReports += szReport;
    poswatch->cv.notify_all();
    return OS_STS_SUCCESS;
}

TEST_F(PnpListTest, MonitorReportsAnotherProcessesRecord)
{
    COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
    PnpListWatch watch;
    watch.posusbpnplist = &osusbpnplist;
    ASSERT_EQ(osusbpnplist.MonitorStart(PnpListOnChange, &watch), OS_STS_SUCCESS);
    // A second MonitorStart on the same object fails while the first monitor runs.
    EXPECT_EQ(osusbpnplist.MonitorStart(PnpListOnChange, &watch), OS_STS_FAIL);
    {
        std::unique_lock<std::mutex> lock(watch.mutex);
        // Before any record exists, the first two callbacks arrive: the first flagged initial, the
        // second not.
        ASSERT_TRUE(watch.cv.wait_for(lock, std::chrono::seconds(30), [&] { return watch.ablInitial.size() >= 2; }));
        EXPECT_EQ(watch.ablInitial[0], 1);
        EXPECT_EQ(watch.ablInitial[1], 0);
    }
    OsTestChild oschild([] { return PnpListPublish(PnpListRecord("seen", "fs", "ss")); });
    ASSERT_EQ(oschild.Answer(), 1);
    {
        std::unique_lock<std::mutex> lock(watch.mutex);
        ASSERT_TRUE(watch.cv.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return watch.szReports.find("<model>seen</model>") != std::string::npos; }));
    }
    // MonitorStop may be called twice.
    osusbpnplist.MonitorStop();
    osusbpnplist.MonitorStop();
}

// Several threads of one process share an object: the monitor's and two
// pollers, while another object of the process publishes and withdraws.
TEST_F(PnpListTest, ThreadsShareOneObject)
{
    // The threads take turns at the full lock; none of them may time out.
    g_lOsUsbPnpListTimeoutOverride = 30000;
    auto posusbpnplist = std::make_unique<COsUsbPnpList>(nullptr, nullptr, nullptr);
    PnpListWatch watch;
    watch.posusbpnplist = posusbpnplist.get();
    ASSERT_EQ(posusbpnplist->MonitorStart(PnpListOnChange, &watch), OS_STS_SUCCESS);
    std::vector<std::thread> athread;
    for (int l = 0; l < 2; ++l) {
        // Two threads poll the same object 20 times each, alternating forced and unforced polls,
        // while the monitor's thread polls it on each change.
        athread.emplace_back([&] {
            for (int lPoll = 0; lPoll < 20; ++lPoll) {
                PnpListPoll(posusbpnplist.get(), lPoll % 2 == 0);
            }
        });
    }
    // Each writer publishes at construction and withdraws when destroyed, ten times in a row.
    for (int l = 0; l < 10; ++l) {
        COsUsbPnpList osusbpnplistWriter(nullptr, PnpListRecord("t", "ft", "st").c_str(), nullptr);
    }
    for (std::thread &thread : athread) {
        thread.join();
    }
    posusbpnplist.reset();
    // Zeroed by the last writer, and cut off when a read came after it.
    std::string szSlot = SlotData(1);
    EXPECT_TRUE(szSlot.empty() || szSlot == std::string(OS_USBPNPLIST_SLOTSIZE, '\0'));
}

// The share test of an open takes the whole file for a moment; a member of
// the group that holds it so (flock(1)) must not keep a process from
// ending: its list is refused in time.
TEST_F(PnpListTest, AWholeFileLockHeldElsewhereRefusesTheListInTime)
{
    { COsUsbPnpList osusbpnplistCreator(nullptr, nullptr, nullptr); }
    std::string szPath = ListPath();
    OsTestChild oschildHolder([szPath] {
        int hFd = open(szPath.c_str(), O_RDONLY | O_CLOEXEC);
        return hFd >= 0 && flock(hFd, LOCK_EX) == 0 ? 0 : 1;
    });
    ASSERT_EQ(oschildHolder.Answer(), 0);
    OsTestChild oschild([] {
        try {
            COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
            return 0;
        } catch (const COsUsbPnpListError &error) {
            return 200 + static_cast<int>(error.eossts);
        }
    });
    // The constructor must give up with OS_STS_FAIL within the child's answer wait rather than
    // block on the first child's flock.
    EXPECT_EQ(oschild.Answer(), 200 + OS_STS_FAIL) << "-1: still waiting";
    oschildHolder.Release();
    // Once the holder is released, a new list opens.
    EXPECT_NO_THROW(COsUsbPnpList(nullptr, nullptr, nullptr)) << "opened again once the holder let go";
}

// Churn: scanners of several processes arrive and leave in random order
// while others read. No process may wait for ever on the file's locks (each
// child's answer is awaited at most 30 s), and every change a reader reports
// is whole, in order, and undone by the end. A witness scanner of the test's
// own stays until every reader has seen it, so that no reader passes blind.
constexpr int kChurnWriters = 8;
constexpr int kChurnReaders = 2;
constexpr size_t kChurnScannersMax = 3;
constexpr int kChurnMs = 3000;
constexpr int kChurnWaitMs = 30000;
// The churn's children's answers.
constexpr int kChurnRefused = 1;
constexpr int kChurnDoubled = 2;
constexpr int kChurnUnknownRemoval = 3;
constexpr int kChurnGarbled = 4;
constexpr int kChurnLeftOver = 5;
constexpr int kChurnNoStop = 6;
constexpr int kChurnNoGo = 7;
// The witness is named like a churn record of writer index kChurnWriters, one past the real
// writers, so its name never clashes with theirs.
const std::string kChurnWitness = std::to_string(kChurnWriters) + "/0";

// Owns both descriptors of one pipe and closes them when the test ends. Copying is deleted so that
// no descriptor is closed twice.
struct ChurnPipe {
    int ah[2] = {-1, -1};
    ChurnPipe() { EXPECT_EQ(pipe(ah), 0); }
    ~ChurnPipe()
    {
        close(ah[0]);
        close(ah[1]);
    }
    ChurnPipe(const ChurnPipe &) = delete;
    ChurnPipe &operator=(const ChurnPipe &) = delete;
};

// One byte from a_hFd within a_lWaitMs.
bool ChurnByte(int a_hFd, int a_lWaitMs)
{
    pollfd pfd{a_hFd, POLLIN, 0};
    char ch = 0;
    return poll(&pfd, 1, a_lWaitMs) == 1 && read(a_hFd, &ch, 1) == 1;
}

std::string ChurnRecord(int a_lWriter, int a_lSeq)
{
    std::string szName = "w" + std::to_string(a_lWriter) + "n" + std::to_string(a_lSeq);
    // The record is built from writer and sequence alone, so a reader can rebuild it from the
    // model name and compare it byte for byte.
    return "<device><model>" + szName + "</model><devicefilename>f" + szName +
           "</devicefilename><vid>4d1</vid><pid>2b</pid><serialnumber>s" + szName +
           "</serialnumber><devicetype>flatbed</devicetype><usb>true</usb></device>";
}

// Up to three scanners at a time, each published by a list of its own,
// added and dropped in random order until the churn's time is up.
int ChurnWrite(int a_lWriter, int a_hGo)
{
    if (!ChurnByte(a_hGo, kChurnWaitMs)) {
        return kChurnNoGo;
    }
    // The seed mixes the writer index with the pid, so the writers follow different sequences.
    std::mt19937 rng(static_cast<unsigned>(a_lWriter * 7919 + getpid()));
    std::vector<std::unique_ptr<COsUsbPnpList>> vposusbpnplist;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChurnMs);
    for (int lSeq = 0; std::chrono::steady_clock::now() < tEnd;) {
        // At three scanners, or on a coin toss whenever any exist, one chosen at random is
        // dropped. Otherwise a new record with the next sequence number is published. Scanners
        // still held at the end are dropped when the vector is destroyed.
        if (!vposusbpnplist.empty() && (vposusbpnplist.size() == kChurnScannersMax || rng() % 2 == 0)) {
            vposusbpnplist.erase(vposusbpnplist.begin() + rng() % vposusbpnplist.size());
            continue;
        }
        try {
            vposusbpnplist.push_back(
                std::make_unique<COsUsbPnpList>(nullptr, ChurnRecord(a_lWriter, lSeq++).c_str(), nullptr));
        } catch (const COsUsbPnpListError &) {
            return kChurnRefused;
        }
    }
    return 0;
}

// Takes one report's changes into the scanners present; 0 or what was wrong.
int ChurnTake(const std::string &a_szReport, std::set<std::string> *a_psetPresent)
{
    // The lazy match takes one entry at a time, and the search goes on in the suffix after each
    // match.
    static const std::regex regexEntry(
        "<device><pnp>(added|removed)</pnp><resource>(.*?)</resource></device>");
    std::string szLeft = a_szReport;
    for (std::smatch match; std::regex_search(szLeft, match, regexEntry); szLeft = match.suffix().str()) {
        std::string szResource = match[2].str();
        int lWriter = -1;
        int lSeq = -1;
        // A model that does not parse, or a resource that differs from the rebuilt record, means a
        // reported entry was torn or mixed.
        if (sscanf(szResource.c_str(), "<model>w%dn%d</model>", &lWriter, &lSeq) != 2 ||
            "<device>" + szResource + "</device>" != ChurnRecord(lWriter, lSeq)) {
            return kChurnGarbled;
        }
        // For example, model w3n7 becomes 3/7. Adding a name already present, or removing one that
        // is absent, is an error.
        std::string szName = std::to_string(lWriter) + "/" + std::to_string(lSeq);
        if (match[1] == "added" && !a_psetPresent->insert(szName).second) {
            return kChurnDoubled;
        }
        if (match[1] == "removed" && a_psetPresent->erase(szName) == 0) {
            return kChurnUnknownRemoval;
        }
    }
    return 0;
}

// Says it is ready on a_hReady and that it saw the witness on a_hSeen,
// polls until a_hStop is readable and once more after that.
int ChurnRead(int a_hReady, int a_hSeen, int a_hStop)
{
    try {
        // The list is opened before readiness is signalled, so the reader's first look comes
        // before any writer starts.
        COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
        if (write(a_hReady, "r", 1) != 1) {
            return kChurnNoGo;
        }
        std::set<std::string> setPresent;
        bool blSeen = false;
        std::vector<char> achReport(kPnpListReport);
        auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kChurnWaitMs);
        for (bool blStop = false; !blStop;) {
            pollfd pfd{a_hStop, POLLIN, 0};
            // Stop is checked before the poll, so one more poll follows the stop byte and catches
            // the witness's removal. The byte is never read, so the other reader sees it too.
            blStop = poll(&pfd, 1, 0) == 1;
            if (osusbpnplist.Poll(achReport.data(), achReport.size(), false, true) != OS_STS_SUCCESS) {
                return kChurnRefused;
            }
            int lWrong = ChurnTake(achReport.data(), &setPresent);
            if (lWrong != 0) {
                return lWrong;
            }
            if (!blSeen && setPresent.count(kChurnWitness) != 0) {
                blSeen = write(a_hSeen, "w", 1) == 1;
            }
            if (std::chrono::steady_clock::now() > tGiveUp) {
                return kChurnNoStop;
            }
        }
        // Every scanner, the witness included, must have been reported removed by the end.
        return setPresent.empty() ? 0 : kChurnLeftOver;
    } catch (const COsUsbPnpListError &) {
        return kChurnRefused;
    }
}

TEST_F(PnpListTest, ChurnOfManyProcessesEndsWithEveryChangeReportedWhole)
{
    // The lock waits of the product, not the fixture's short one.
    g_lOsUsbPnpListTimeoutOverride = 0;
    { COsUsbPnpList osusbpnplistCreator(nullptr, nullptr, nullptr); }
    ChurnPipe pipeReady;
    ChurnPipe pipeSeen;
    ChurnPipe pipeGo;
    ChurnPipe pipeStop;
    std::vector<std::unique_ptr<OsTestChild>> vposchildReader;
    for (int l = 0; l < kChurnReaders; ++l) {
        vposchildReader.push_back(std::make_unique<OsTestChild>(
            [&] { return ChurnRead(pipeReady.ah[1], pipeSeen.ah[1], pipeStop.ah[0]); }));
    }
    std::vector<std::unique_ptr<OsTestChild>> vposchildWriter;
    for (int l = 0; l < kChurnWriters; ++l) {
        vposchildWriter.push_back(
            std::make_unique<OsTestChild>([&, l] { return ChurnWrite(l, pipeGo.ah[0]); }));
    }
    // The writers start once every reader has its first look, so that a
    // reader hears of each scanner it sees leave.
    for (int l = 0; l < kChurnReaders; ++l) {
        ASSERT_TRUE(ChurnByte(pipeReady.ah[0], kChurnWaitMs));
    }
    // The witness is published after every reader's first look, so each reader must report it
    // added and later removed.
    auto posusbpnplistWitness =
        std::make_unique<COsUsbPnpList>(nullptr, ChurnRecord(kChurnWriters, 0).c_str(), nullptr);
    // One go byte is written per writer, and each writer reads exactly one.
    ASSERT_EQ(write(pipeGo.ah[1], std::string(kChurnWriters, 'g').data(), kChurnWriters), kChurnWriters);
    for (size_t sizet = 0; sizet < vposchildWriter.size(); ++sizet) {
        EXPECT_EQ(vposchildWriter[sizet]->Answer(), 0) << "writer " << sizet;
        vposchildWriter[sizet]->Release();
    }
    for (int l = 0; l < kChurnReaders; ++l) {
        EXPECT_TRUE(ChurnByte(pipeSeen.ah[0], kChurnWaitMs)) << "a reader never saw the witness";
    }
    // The witness is withdrawn only after both readers have seen it, and then the stop byte is
    // sent.
    posusbpnplistWitness.reset();
    ASSERT_EQ(write(pipeStop.ah[1], "s", 1), 1);
    for (size_t sizet = 0; sizet < vposchildReader.size(); ++sizet) {
        EXPECT_EQ(vposchildReader[sizet]->Answer(), 0) << "reader " << sizet;
    }
    EXPECT_EQ(PnpListFileSize(ListPath()), kPnpListStride) << "every slot went back";
}

} // namespace
