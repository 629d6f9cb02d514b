/*
 * Exercises the library's file packager end to end on a real file system. It builds trees under
 * the fixture's folder and packs them with the one-call packager (PackageFolder) or the list
 * writer (PackageDataCreate, PackageAddFolder, PackageWrite, PackageDataFree). It then extracts
 * them, or reads the package bytes directly, and compares names, contents, permission bits and
 * times. The helpers above the fixture walk a package's chunk headers in sequence and forge
 * headers and chunks, so that damaged or hostile packages can be fed to PackageExtract. Several
 * tests run the work in a child process so that a kill, a file-size limit or a full file system
 * can stop a write partway; the parent then checks that the old package and the extracted files
 * are whole or absent.
 */
#include "os_cosfilepack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <linux/capability.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_cosfilepacklist.h"
#include "os_cosfilepacksrc.h"
#include "os_coslog.h"
#include "os_costime.h"
#include "os_testenv.h"

namespace {

namespace fs = std::filesystem;

// What a comparison of two trees looks at, per relative path.
struct PackTestNode {
    bool blFolder;
    std::string szData;
    uint32_t u32FileMode; // a folder's mode is the library's own, not the package's
    // Modification time truncated to whole milliseconds, so the sub-second part set by
    // PackTestSetTime must survive extraction for two trees to compare equal.
    int64_t s64ModifiedMs;
    // The defaulted comparison covers all four fields, which lets whole maps be compared with one
    // EXPECT_EQ.
    bool operator==(const PackTestNode &) const = default;
};

// Describes every entry below a_szRoot, keyed by its path relative to the root; the root itself is
// not included. Folders get empty data and mode 0, so only files carry content and permission
// bits. Masking with 07777 drops the type bits, so a read-only file gives 0444. The time is
// seconds * 1000 plus nanoseconds / 1000000: for example, 1500003600 s and 500000000 ns give
// 1500003600500.
std::map<std::string, PackTestNode> PackTestTree(const std::string &a_szRoot)
{
    std::map<std::string, PackTestNode> mapTree;
    // The directory iterator does not follow folder symlinks by default, and lstat describes a
    // link itself rather than its target.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(a_szRoot)) {
        struct stat st = {};
        lstat(entry.path().c_str(), &st);
        bool blFolder = S_ISDIR(st.st_mode);
        // Paths come out with forward slashes as the file system gives them, such as
        // "deep/level0", and not in the package's backslash form.
        mapTree[fs::relative(entry.path(), a_szRoot).string()] = {
            blFolder, blFolder ? "" : OsTestReadFile(entry.path().string()), blFolder ? 0U : st.st_mode & 07777U,
            int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000};
    }
    return mapTree;
}

void PackTestSetTime(const std::string &a_szPath, time_t a_tSeconds)
{
    // utimensat takes the access time first and the modification time second. The half second in
    // the modification time makes the millisecond part compared by PackTestTree 500 rather than 0.
    struct timespec atimespec[2] = {{a_tSeconds, 250000000}, {a_tSeconds, 500000000}};
    // An ASSERT inside a void helper returns only from the helper. The test goes on, but the
    // failure is still recorded.
    ASSERT_EQ(utimensat(AT_FDCWD, a_szPath.c_str(), atimespec, AT_SYMLINK_NOFOLLOW), 0) << a_szPath;
}

// The package's chunk names in order.
std::vector<std::string> PackTestNames(const std::string &a_szPackage)
{
    // Starts just past the package header and steps from chunk to chunk. Each step skips the chunk
    // header plus its u64Size payload bytes, so a chunk of size 0 puts the next header right after
    // it.
    std::string szData = OsTestReadFile(a_szPackage);
    std::vector<std::string> vecNames;
    size_t sizetOffset = sizeof(OsFilePackageHeader);
    // Stops once fewer bytes than one chunk header remain. Trailing or cut bytes are therefore
    // ignored here, not reported.
    while (sizetOffset + sizeof(OsFilePackageChunk) <= szData.size()) {
        OsFilePackageChunk chunk;
        // memcpy rather than a cast, because the chunk's offset in the string need not be aligned
        // for the struct.
        memcpy(&chunk, szData.data() + sizetOffset, sizeof(chunk));
        vecNames.emplace_back(chunk.szFilename);
        sizetOffset += sizeof(chunk) + chunk.u64Size;
    }
    return vecNames;
}

// Builds a raw chunk header with zeroed fields apart from name, type, size, read-write access and
// a fixed time record. No payload follows it, so any a_u64Size above 0 claims bytes the forged
// package does not hold.
std::string PackTestChunk(const char *a_szName, uint32_t a_u32Type, uint64_t a_u64Size = 0)
{
    OsFilePackageChunk chunk = {};
    chunk.u64Size = a_u64Size;
    SStrCpy(chunk.szFilename, sizeof(chunk.szFilename), a_szName);
    chunk.u32OsFileType = a_u32Type;
    chunk.u32OsFileAccess = OS_FILEPACKAGE_READWRITE;
    chunk.ostimerecordAccessed = {2020, 1, 3, 1, 0, 0, 0, 0};
    chunk.ostimerecordModified = chunk.ostimerecordAccessed;
    return std::string(reinterpret_cast<const char *>(&chunk), sizeof(chunk));
}

// Takes a header from OsFilePackHeaderInit and overrides the two record sizes it declares. The
// defaults, 24 and 304, are the sizes EmptyListAndEmptyEntriesGiveTheSmallestPackages finds for an
// empty package and for one added entry. The defaults therefore give a header that passes, and a 0
// in either field gives one that the reader must refuse.
std::string PackTestHeader(uint32_t a_u32Header = 24, uint32_t a_u32Chunk = 304)
{
    OsFilePackageHeader header;
    OsFilePackHeaderInit(&header, 0);
    header.u32OsFilePackageHeader = a_u32Header;
    header.u32OsFilePackageChunk = a_u32Chunk;
    return std::string(reinterpret_cast<const char *>(&header), sizeof(header));
}

// std::mt19937 is fully determined by its seed, so a given seed always yields the same bytes. Each
// output is cut to its low byte.
std::vector<uint8_t> PackTestRandomBytes(size_t a_sizetBytes, uint32_t a_u32Seed)
{
    std::mt19937 rng(a_u32Seed);
    std::vector<uint8_t> au8(a_sizetBytes);
    for (uint8_t &u8 : au8) {
        u8 = static_cast<uint8_t>(rng());
    }
    return au8;
}

// Root reads a folder whatever its mode; a child that gives up the
// capabilities for that is refused as anyone else would be.
bool PackTestDropFileCapabilities()
{
    // With capability version 3 the kernel reads and writes two 32-bit data words. Pid 0 in the
    // header means the calling thread.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct adata[2] = {};
    // A failed read of the current sets returns false, and the calling test answers 2 for "could
    // not drop".
    if (syscall(SYS_capget, &header, adata) != 0) {
        return false;
    }
    // The capability number divided by 32 picks the word and the remainder picks the bit.
    // CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH (2) are both in word 0. Only the effective set
    // is cleared; the permitted set is left as it was.
    for (unsigned uCap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        adata[uCap / 32].effective &= ~(1U << (uCap % 32));
    }
    return syscall(SYS_capset, &header, adata) == 0;
}

// Fixture for every test below; the inherited environment supplies the paths, log and test folder
// those tests use.
class PackTest : public OsTestServicesEnv {
protected:
    // A tree with an empty folder, a read-only file, an empty file, a deep
    // path and names outside ASCII, every time fixed.
    void MakeTree()
    {
        // Twelve nested levels below src/deep give a long relative path, well inside both walkers'
        // depth limits tested further down.
        std::string szDeep = PathOf("src/deep");
        for (int lLevel = 0; lLevel < 12; ++lLevel) {
            szDeep += "/level" + std::to_string(lLevel);
        }
        fs::create_directories(szDeep);
        fs::create_directories(PathOf("src/empty"));
        fs::create_directories(PathOf("src/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"));
        OsTestWriteFile(szDeep + "/bottom.txt", "deep down\n");
        OsTestWriteFile(PathOf("src/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/caf\xc3\xa9.log"), "na\xc3\xafve\n");
        OsTestWriteFile(PathOf("src/readonly.ini"), "[a]\nb=1\n");
        OsTestWriteFile(PathOf("src/empty.txt"), "");
        std::string szBinary;
        // 70,000 bytes from a multiplying pattern, cut to char, so the file is neither empty nor a
        // single repeated byte.
        for (int lByte = 0; lByte < 70000; ++lByte) {
            szBinary += static_cast<char>((lByte * 7919) >> 3);
        }
        OsTestWriteFile(PathOf("src/blob.bin"), szBinary);
        // The mode is set after the content is written, since the write would fail once the file
        // is read-only.
        chmod(PathOf("src/readonly.ini").c_str(), 0444);
        time_t tSeconds = 1500000000;
        std::vector<std::string> vecPaths;
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(PathOf("src"))) {
            vecPaths.push_back(entry.path().string());
        }
        // Deepest first, so that setting a folder's time comes after its content.
        std::sort(vecPaths.rbegin(), vecPaths.rend());
        for (const std::string &szPath : vecPaths) {
            // Each entry gets its own time, one hour after the one before: the first path gets
            // 1500003600, the next 1500007200.
            PackTestSetTime(szPath, tSeconds += 3600);
        }
        // The iterator does not return the root itself, so src is set last, one more hour on.
        PackTestSetTime(PathOf("src"), tSeconds + 3600);
    }

    // Runs the list writer in its required order: create, add one folder, write, free. The free
    // happens even when adding or writing fails, so the list's memory is always released. A
    // non-zero a_blDelete removes the listed sources once they are written. The final 1 to
    // PackageWrite lets it replace an existing package; with 0 it answers OS_STS_ALREADYEXISTS, as
    // FailedOrRefusedWriteKeepsTheOldPackageAndTheSources checks.
    EOSSTS WriteList(const std::string &a_szSource, const std::string &a_szPackage, uint8_t a_blDelete = 0,
                     OsFilePfnProgress a_pfnCallback = nullptr)
    {
        OsFilePackage osfilepackage = {};
        osfilepackage.u32Size = sizeof(osfilepackage);
        // EXPECT rather than ASSERT because the helper returns a status, which ASSERT's early
        // return cannot give.
        EXPECT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 1, a_pfnCallback, nullptr), OS_STS_SUCCESS);
        EOSSTS eossts = m_osfile.PackageAddFolder(&osfilepackage, a_szSource.c_str(), nullptr, 1, a_blDelete);
        if (eossts == OS_STS_SUCCESS) {
            eossts = m_osfile.PackageWrite(&osfilepackage, a_szPackage.c_str(), 1);
        }
        m_osfile.PackageDataFree(&osfilepackage);
        return eossts;
    }

    // The one packager object every test uses; held files and sources get their own COsFile
    // objects.
    COsFile m_osfile;
};

// Both writers give packages that extract to the very tree they were made from.
TEST_F(PackTest, TreeComesBackIdenticalFromEitherWriter)
{
    MakeTree();
    std::map<std::string, PackTestNode> mapSource = PackTestTree(PathOf("src"));
    ASSERT_EQ(mapSource.count("empty"), 1U);
    // Checks that the chmod in MakeTree took effect, so that the comparison below really tests
    // that a read-only mode comes back.
    ASSERT_EQ(mapSource["readonly.ini"].u32FileMode, 0444U);
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("one.pkg").c_str(), PathOf("src").c_str(), 1, 1, 1,
                                     OS_FILECOMPRESS_AUTO, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(WriteList(PathOf("src"), PathOf("list.pkg")), OS_STS_SUCCESS);
    for (const char *szPackage : {"one.pkg", "list.pkg"}) {
        // Extracting into out_one.pkg creates out_one.pkg/src, because stored names begin with the
        // packed folder's own name.
        std::string szOut = PathOf(std::string("out_") + szPackage);
        ASSERT_EQ(m_osfile.PackageExtract(szOut.c_str(), PathOf(szPackage).c_str(), 0, nullptr, 0), OS_STS_SUCCESS)
            << szPackage;
        EXPECT_EQ(PackTestTree(szOut + "/src"), mapSource) << szPackage;
        // Neither writer was asked to delete, so the source tree, times included, must still match
        // its own snapshot.
        EXPECT_EQ(PackTestTree(PathOf("src")), mapSource) << "the source stays as it was";
    }
}

TEST_F(PackTest, AppendModesPlaceContentBesideTheFirstFolder)
{
    fs::create_directories(PathOf("data"));
    fs::create_directories(PathOf("logs"));
    OsTestWriteFile(PathOf("logs/a.log"), "a");
    OsTestWriteFile(PathOf("single.txt"), "s");
    struct {
        int32_t lMode;
        const char *szSource;
        const char *szExpected;
    } const acase[] = {
        {2, "logs", "logs\\a.log"},
        {3, "logs", "data\\extra\\logs\\a.log"},
        {4, "logs", "data_locallow\\logs\\a.log"},
        {5, "logs", "data_normal\\logs\\a.log"},
        {3, "single.txt", ".\\single.txt"},
        {9, "logs", "logs\\a.log"},
    };
    // Each case starts from a fresh mode-1 package of "data", so one case's appended content never
    // carries into the next.
    for (const auto &c : acase) {
        std::string szPackage = PathOf("append.pkg");
        ASSERT_EQ(m_osfile.PackageFolder(szPackage.c_str(), PathOf("data").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                         nullptr),
                  OS_STS_SUCCESS);
        // Appends c.szSource to that package with the case's mode. The table gives the name each
        // mode produces for logs/a.log. For example, mode 3 places it as "data\extra\logs\a.log",
        // and a single file under mode 3 becomes ".\single.txt".
        ASSERT_EQ(m_osfile.PackageFolder(szPackage.c_str(), PathOf(c.szSource).c_str(), 0, c.lMode, 1,
                                         OS_FILECOMPRESS_AUTO, nullptr),
                  OS_STS_SUCCESS);
        std::vector<std::string> vecNames = PackTestNames(szPackage);
        std::set<std::string> setNames(vecNames.begin(), vecNames.end());
        // Appending keeps "data" as the first chunk, while mode 9 starts a new package whose first
        // chunk is the source.
        EXPECT_EQ(vecNames.front(), c.lMode == 9 ? "logs" : "data") << c.lMode;
        EXPECT_EQ(setNames.count(c.szExpected), 1U) << c.lMode << " " << c.szSource;
        // Mode 9 acts as mode 1: a new package without the old folder.
        EXPECT_EQ(setNames.count("data"), c.lMode == 9 ? 0U : 1U);
    }
}

// A package that is cut, whose sizes point past its end or wrap, or whose
// record sizes are too small is refused before anything is touched.
TEST_F(PackTest, DamagedPackagesAreRefusedAndChangeNothing)
{
    fs::create_directories(PathOf("top/sub"));
    OsTestWriteFile(PathOf("top/sub/f.txt"), "hello world, hello world");
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("good.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1,
                                     OS_FILECOMPRESS_AUTO, nullptr),
              OS_STS_SUCCESS);
    std::string szGood = OsTestReadFile(PathOf("good.pkg"));
    // Holds the last 304 bytes of the good package.
    std::string szLast = szGood.substr(szGood.size() - 304);
    struct {
        const char *szWhy;
        std::string szData;
    } const acase[] = {
        {"cut by one byte", szGood.substr(0, szGood.size() - 1)},
        {"one more byte", szGood + "x"},
        {"not a package", "ZVSPKG02" + szGood.substr(8)},
        {"header size 0", PackTestHeader(0) + PackTestChunk("top", 1)},
        {"chunk size 0", PackTestHeader(24, 0) + PackTestChunk("top", 1)},
        {"size past the end", PackTestHeader() + PackTestChunk("top", 1) + PackTestChunk("top\\x", 2, 1000)},
        {"size that wraps", PackTestHeader() + PackTestChunk("top", 1) + PackTestChunk("top\\x", 2, ~uint64_t{0})},
        {"header only half there", szGood.substr(0, 12)},
    };
    // A file already in the destination shows whether a refused extraction touched anything there.
    fs::create_directories(PathOf("dest/top"));
    OsTestWriteFile(PathOf("dest/top/kept.txt"), "kept");
    for (const auto &c : acase) {
        OsTestWriteFile(PathOf("bad.pkg"), c.szData);
        EXPECT_EQ(m_osfile.PackageExtract(PathOf("dest").c_str(), PathOf("bad.pkg").c_str(), 0, nullptr, 0),
                  OS_STS_FAIL)
            << c.szWhy;
        EXPECT_EQ(OsTestReadFile(PathOf("dest/top/kept.txt")), "kept") << c.szWhy;
        // The good package holds top/sub, so its absence shows that no folder was created before
        // the package was refused.
        EXPECT_FALSE(OsTestExists(PathOf("dest/top/sub"))) << c.szWhy;
        // Appending (mode 2) to a damaged package must fail too, and the file must keep exactly
        // its damaged bytes.
        EXPECT_EQ(m_osfile.PackageFolder(PathOf("bad.pkg").c_str(), PathOf("top").c_str(), 0, 2, 1,
                                         OS_FILECOMPRESS_AUTO, nullptr),
                  OS_STS_FAIL)
            << c.szWhy;
        EXPECT_EQ(OsTestReadFile(PathOf("bad.pkg")), c.szData) << c.szWhy;
    }
}

// Stored names never lead outside the destination, and a package cannot
// have the destination itself emptied.
TEST_F(PackTest, NamesStayInsideTheDestination)
{
    fs::create_directories(PathOf("dest/inside"));
    fs::create_directories(PathOf("outside"));
    // A link inside the destination that points outside it, so that "link\evil" would escape if
    // the extractor followed links.
    ASSERT_EQ(symlink(PathOf("outside").c_str(), PathOf("dest/link").c_str()), 0);
    // Parent references, absolute paths in both slash styles, a drive prefix, a name that climbs
    // out through a link, and names with line feed, control, DEL and escape bytes. Each is the
    // only file entry in its package.
    const char *const aszName[] = {"..\\evil", "\\abs", "/abs", "C:\\x", "a\\..\\..\\evil", "link\\evil",
                                   "inside/../../evil", "inside\\line\nfeed", "ctl\x01", "del\x7f",
                                   "inside\\esc\x1b[2J"};
    for (const char *szName : aszName) {
        OsTestWriteFile(PathOf("bad.pkg"), PackTestHeader() + PackTestChunk(szName, 2));
        // The keep flag is 1 here, so a refused name cannot be excused by the destination having
        // been emptied.
        EXPECT_EQ(m_osfile.PackageExtract(PathOf("dest").c_str(), PathOf("bad.pkg").c_str(), 1, nullptr, 0),
                  OS_STS_FAIL)
            << szName;
    }
    EXPECT_TRUE(fs::is_empty(PathOf("outside")));
    EXPECT_TRUE(fs::is_empty(PathOf("dest/inside")));
    EXPECT_FALSE(OsTestExists(PathOf("evil")));

    OsTestWriteFile(PathOf("dest/mine.txt"), "mine");
    // A folder entry "." names the destination itself, followed by a file inside it.
    OsTestWriteFile(PathOf("dot.pkg"), PackTestHeader() + PackTestChunk(".", 1) + PackTestChunk(".\\new.txt", 2));
    // The keep flag is 0, yet the existing mine.txt stays. The "." entry is extracted without the
    // destination being emptied, and new.txt still arrives.
    EXPECT_EQ(m_osfile.PackageExtract(PathOf("dest").c_str(), PathOf("dot.pkg").c_str(), 0, nullptr, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("dest/mine.txt")), "mine");
    EXPECT_TRUE(OsTestExists(PathOf("dest/new.txt")));
}

TEST_F(PackTest, KeepFlagDecidesWhetherOldFilesStay)
{
    fs::create_directories(PathOf("top"));
    OsTestWriteFile(PathOf("top/f.txt"), "new");
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    // Both rounds rebuild the destination with a stale, read-only f.txt and an extra old.txt.
    for (uint8_t blKeep : {1, 0}) {
        fs::create_directories(PathOf("dest/top"));
        OsTestWriteFile(PathOf("dest/top/old.txt"), "old");
        OsTestWriteFile(PathOf("dest/top/f.txt"), "stale");
        chmod(PathOf("dest/top/f.txt").c_str(), 0444);
        ASSERT_EQ(m_osfile.PackageExtract(PathOf("dest").c_str(), PathOf("p.pkg").c_str(), blKeep, nullptr, 0),
                  OS_STS_SUCCESS);
        // The packed content replaces the read-only stale file whichever flag is given.
        EXPECT_EQ(OsTestReadFile(PathOf("dest/top/f.txt")), "new") << int{blKeep};
        // Only the keep flag decides whether files absent from the package survive.
        EXPECT_EQ(OsTestExists(PathOf("dest/top/old.txt")), blKeep != 0);
    }
}

EOSSTS PackTestCancel(OsFilePackageProgress *a_posfilepackageprogress)
{
    // Lets the write start and cancels as soon as one entry has been done, so a partly written
    // package exists when the cancel arrives.
    return a_posfilepackageprogress->u32EntriesDone > 0 ? OS_STS_CANCELLED : OS_STS_SUCCESS;
}

TEST_F(PackTest, FailedOrRefusedWriteKeepsTheOldPackageAndTheSources)
{
    fs::create_directories(PathOf("top"));
    OsTestWriteFile(PathOf("top/a.txt"), "aaaa");
    OsTestWriteFile(PathOf("top/b.txt"), "bbbb");
    OsTestWriteFile(PathOf("old.pkg"), "old package");

    OsFilePackage osfilepackage = {};
    osfilepackage.u32Size = sizeof(osfilepackage);
    ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("top").c_str(), nullptr, 1, 1), OS_STS_SUCCESS);
    // Passing 0 as PackageWrite's last argument refuses to replace an existing package.
    EXPECT_EQ(m_osfile.PackageWrite(&osfilepackage, PathOf("old.pkg").c_str(), 0), OS_STS_ALREADYEXISTS);
    m_osfile.PackageDataFree(&osfilepackage);

    // A cancelled write with delete requested keeps the old package byte for byte and every source
    // file. It also leaves no ".zvspkg" temporary in the test folder.
    EXPECT_EQ(WriteList(PathOf("top"), PathOf("old.pkg"), 1, PackTestCancel), OS_STS_CANCELLED);
    EXPECT_EQ(OsTestReadFile(PathOf("old.pkg")), "old package");
    EXPECT_TRUE(OsTestExists(PathOf("top/a.txt")));
    EXPECT_EQ(OsTestNamesStartingWith(Dir(), ".zvspkg").size(), 0U);

    // Written: the listed files go, and the work folder with them.
    EXPECT_EQ(WriteList(PathOf("top"), PathOf("old.pkg"), 1), OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestExists(PathOf("top/a.txt")));
    EXPECT_FALSE(OsTestExists(PathOf("top/b.txt")));
    // The work folder, whose names begin with "package.", is gone after a successful write.
    EXPECT_EQ(OsTestNamesStartingWith(Dir(), "package.").size(), 0U);
}

// A file another library user holds without sharing is packed from a copy.
TEST_F(PackTest, LockedSourceIsPackedFromACopy)
{
    fs::create_directories(PathOf("top"));
    OsTestWriteFile(PathOf("top/held.txt"), "held content");
    // Opening with no sharing holds the file, so the packer's own open is refused.
    COsFile osfileHolder;
    ASSERT_EQ(osfileHolder.Open(PathOf("top/held.txt").c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ,
                                OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    COsFile osfileSource;
    char szWork[512] = "";
    char szTemp[512] = "";
    EOSFILEPACKSOURCE eosfilepacksource = OS_FILEPACKSOURCE_FILE;
    // Asked to open a held file, the opener falls back to a copy, "copy.tmp", made inside a work
    // folder it creates. It reports that work folder through szWork.
    ASSERT_EQ(OsFilePackSourceOpen(&osfileSource, PathOf("top/held.txt").c_str(), szWork, false, szTemp,
                                   sizeof(szTemp), &eosfilepacksource),
              OS_STS_SUCCESS);
    EXPECT_EQ(eosfilepacksource, OS_FILEPACKSOURCE_COPY);
    EXPECT_EQ(fs::path(szTemp).filename(), "copy.tmp");
    EXPECT_EQ(fs::path(szTemp).parent_path(), fs::path(szWork));
    // The work folder is created with owner-only permissions (0700).
    EXPECT_EQ(fs::status(szWork).permissions(), fs::perms::owner_all);
    osfileSource.Close();
    // Removing the work folder also empties szWork, which lets callers tell afterwards that
    // nothing is left to remove.
    OsFilePackWorkFolderRemove(szWork);
    EXPECT_EQ(szWork[0], '\0');

    // The one-call packager succeeds while the file is still held and packs the content from a
    // copy.
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    osfileHolder.Close();
    ASSERT_EQ(m_osfile.PackageExtract(PathOf("out").c_str(), PathOf("p.pkg").c_str(), 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("out/top/held.txt")), "held content");
    EXPECT_EQ(OsTestNamesStartingWith(Dir(), "package.").size(), 0U);
}

TEST_F(PackTest, ContentsListFiltersAndNames)
{
    // Names chosen to meet the list writer's filters. Only keep.txt and a subset of the rest
    // survive, as setExpected shows.
    const char *const aszFile[] = {"keep.txt",         "thumbs.db",          "Desktop.ini",  "a.nolog",
                                   "x.socket",         "pelko/tmp/f.txt",    "scan.jpg",     "profiles/scan.jpg",
                                   "profiles/more stamps/s.txt", "Cache/c.txt", "sub/Cache/c.txt"};
    for (const char *szFile : aszFile) {
        fs::create_directories(fs::path(PathOf(std::string("data/") + szFile)).parent_path());
        OsTestWriteFile(PathOf(std::string("data/") + szFile), "x");
    }
    // A symlink to a file that is packed; the link itself does not appear among the names.
    ASSERT_EQ(symlink(PathOf("data/keep.txt").c_str(), PathOf("data/link.txt").c_str()), 0);
    OsFilePackage osfilepackage = {};
    osfilepackage.u32Size = sizeof(osfilepackage);
    ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, nullptr, nullptr), OS_STS_SUCCESS);
    // Listing "data" is depth 0, so sub/Cache is met at depth 1.
    osfilepackage.aosfilepackageexclusion[0] = {1, "CACHE"};
    // Adds "data" recursively under the prefix "pkg\x". The prefix becomes an entry of its own,
    // and every name below it is joined with backslashes.
    ASSERT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("data").c_str(), "pkg\\x", 1, 0), OS_STS_SUCCESS);
    ASSERT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("data/keep.txt").c_str(), nullptr, 0, 0),
              OS_STS_SUCCESS);
    // A pattern that matches nothing is reported as OS_STS_FILENOTFOUND rather than as an empty
    // success.
    EXPECT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("data/*.none").c_str(), nullptr, 0, 0),
              OS_STS_FILENOTFOUND);
    std::multiset<std::string> setNames;
    // Everything added so far fits in the first block, so reading block 0 sees the whole list.
    const OsFilePackageBlock *posblock = osfilepackage.posfilepackagedata->aposfilepackageblock[0];
    for (uint32_t u32Entry = 0; u32Entry < posblock->u32Count; ++u32Entry) {
        setNames.insert(posblock->aosfilepackageentry[u32Entry].szName);
    }
    // Each subfolder name appears twice and each file once. The prefix and "data" appear once
    // each, and a single file added without a prefix is stored as ".\keep.txt".
    std::multiset<std::string> setExpected = {
        "pkg\\x", "pkg\\x\\data", "pkg\\x\\data\\keep.txt", "pkg\\x\\data\\pelko", "pkg\\x\\data\\pelko",
        "pkg\\x\\data\\pelko\\tmp", "pkg\\x\\data\\pelko\\tmp", "pkg\\x\\data\\profiles", "pkg\\x\\data\\profiles",
        "pkg\\x\\data\\profiles\\scan.jpg", "pkg\\x\\data\\profiles\\more stamps",
        "pkg\\x\\data\\profiles\\more stamps", "pkg\\x\\data\\Cache", "pkg\\x\\data\\Cache",
        "pkg\\x\\data\\Cache\\c.txt", "pkg\\x\\data\\sub", "pkg\\x\\data\\sub", ".\\keep.txt"};
    EXPECT_EQ(setNames, setExpected);
    // The progress total counts every entry, the repeated folder names included.
    EXPECT_EQ(osfilepackage.posfilepackagedata->osfilepackageprogress.u32Entries, setExpected.size());
    m_osfile.PackageDataFree(&osfilepackage);
    // Freeing also clears the pointer, so a second free or a stale read is easy to spot.
    EXPECT_EQ(osfilepackage.posfilepackagedata, nullptr);
}

TEST_F(PackTest, ListGrowsByBlocksUpToItsLimit)
{
    OsFilePackage osfilepackage = {};
    osfilepackage.u32Size = sizeof(osfilepackage);
    ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, nullptr, nullptr), OS_STS_SUCCESS);
    OsFilePackageData *posdata = osfilepackage.posfilepackagedata;
    OsFileInfo osfileinfo = {};
    SStrCpy(osfileinfo.szName, sizeof(osfileinfo.szName), "f");
    osfileinfo.eosfiletype = OS_FILETYPE_FILE;
    // The list holds at most this many entries: a fixed number of blocks, each with a fixed number
    // of entries.
    uint32_t u32Limit = OS_FILEPACKAGE_BLOCKS * OS_FILEPACKAGE_BLOCKENTRIES;
    for (uint32_t u32Entry = 0; u32Entry < u32Limit; ++u32Entry) {
        ASSERT_EQ(OsFilePackageAddEntry(posdata, &osfileinfo), OS_STS_SUCCESS) << u32Entry;
        // A new block is taken when an entry index reaches a block boundary: entry 0 makes 1
        // block, entry OS_FILEPACKAGE_BLOCKENTRIES makes 2.
        EXPECT_EQ(posdata->u32Blocks, u32Entry / OS_FILEPACKAGE_BLOCKENTRIES + 1);
    }
    // One entry past the limit is refused with OS_STS_NOMEMORY instead of growing further.
    EXPECT_EQ(OsFilePackageAddEntry(posdata, &osfileinfo), OS_STS_NOMEMORY);
    m_osfile.PackageDataFree(&osfilepackage);
}

TEST_F(PackTest, EmptyListAndEmptyEntriesGiveTheSmallestPackages)
{
    fs::create_directories(PathOf("top/empty"));
    OsTestWriteFile(PathOf("top/empty.txt"), "");
    OsFilePackage osfilepackage = {};
    osfilepackage.u32Size = sizeof(osfilepackage);
    ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(m_osfile.PackageWrite(&osfilepackage, PathOf("empty.pkg").c_str(), 0), OS_STS_SUCCESS);
    // A package with no entries is just its 24-byte header.
    EXPECT_EQ(fs::file_size(PathOf("empty.pkg")), 24U);
    ASSERT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("top/*").c_str(), nullptr, 0, 0), OS_STS_SUCCESS);
    ASSERT_EQ(m_osfile.PackageWrite(&osfilepackage, PathOf("one.pkg").c_str(), 0), OS_STS_SUCCESS);
    // The result is the header plus one 304-byte chunk with no payload bytes.
    EXPECT_EQ(fs::file_size(PathOf("one.pkg")), 24U + 304U);
    m_osfile.PackageDataFree(&osfilepackage);
    // A last argument of 1 makes PackageExtract write ospackagedump.txt instead of creating the
    // destination.
    EXPECT_EQ(m_osfile.PackageExtract(PathOf("out").c_str(), PathOf("empty.pkg").c_str(), 0, nullptr, 1),
              OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestExists(PathOf("out")));
    std::string szDump = OsTestReadFile(PathOf("ospackagedump.txt"));
    // The dump's lines end in CR LF and pad each field name with dots.
    EXPECT_NE(szDump.find(" au8Tag...................ZVSPKG01\r\n"), std::string::npos) << szDump;
    EXPECT_NE(szDump.find(" u64TotalOriginalBytes....0\r\n"), std::string::npos) << szDump;
}

// The list walks 31 levels below the folder it was given, the one-call
// packager 30; one more fails the whole call.
TEST_F(PackTest, DepthLimitsOfBothWalks)
{
    struct {
        bool blList;
        int lLevels;
        EOSSTS eossts;
    } const acase[] = {{true, 31, OS_STS_SUCCESS}, {true, 32, OS_STS_FAIL},
                       {false, 30, OS_STS_SUCCESS}, {false, 31, OS_STS_FAIL}};
    for (const auto &c : acase) {
        // Each case starts from an empty "deep" tree and no package, so the existence check below
        // reflects only this call.
        fs::remove_all(PathOf("deep"));
        std::string szPath = PathOf("deep");
        for (int lLevel = 1; lLevel <= c.lLevels; ++lLevel) {
            szPath += "/" + std::to_string(lLevel);
        }
        fs::create_directories(szPath);
        fs::remove(PathOf("p.pkg"));
        // The list writer goes through WriteList; the other path is the one-call packager.
        EOSSTS eossts = c.blList ? WriteList(PathOf("deep"), PathOf("p.pkg"))
                                 : m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("deep").c_str(), 0, 1, 1,
                                                          OS_FILECOMPRESS_AUTO, nullptr);
        EXPECT_EQ(eossts, c.eossts) << c.blList << " " << c.lLevels;
        // A failed call must leave no package behind.
        EXPECT_EQ(OsTestExists(PathOf("p.pkg")), eossts == OS_STS_SUCCESS);
    }
}

// A failing call keeps the package that was there: appended to or replaced.
TEST_F(PackTest, FailedPackageFolderKeepsTheOldPackage)
{
    fs::create_directories(PathOf("top"));
    OsTestWriteFile(PathOf("top/a.txt"), "aaaa");
    std::string szDeep = PathOf("deep");
    // Thirty-one levels is one more than the one-call packager accepts, so every mode below fails.
    for (int lLevel = 1; lLevel <= 31; ++lLevel) {
        szDeep += "/" + std::to_string(lLevel);
    }
    fs::create_directories(szDeep);
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    std::string szBefore = OsTestReadFile(PathOf("p.pkg"));
    for (int32_t lMode : {1, 2, 3}) {
        // Mode 1 replaces the package and modes 2 and 3 append to it. In every mode the failed
        // call must leave the earlier package byte for byte.
        EXPECT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("deep").c_str(), 0, lMode, 1,
                                         OS_FILECOMPRESS_AUTO, "prefix"),
                  OS_STS_FAIL)
            << lMode;
        EXPECT_EQ(OsTestReadFile(PathOf("p.pkg")), szBefore) << lMode;
    }
    EXPECT_EQ(OsTestNamesStartingWith(Dir(), ".zvspkg").size(), 0U);
}

// An append stopped at any moment (killed, or its file grown past the
// limit) leaves the old package whole: all of it still extracts.
TEST_F(PackTest, StoppedAppendLeavesTheOldPackageReadable)
{
    fs::create_directories(PathOf("old"));
    OsTestWriteFile(PathOf("old/a.txt"), "old content a");
    OsTestWriteFile(PathOf("old/b.log"), std::string(5000, 'b'));
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("old").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    const std::string szBefore = OsTestReadFile(PathOf("p.pkg"));
    fs::create_directories(PathOf("big"));
    // Six 4 MiB files of random bytes, far more than the limit below leaves room for.
    for (int lFile = 0; lFile < 6; ++lFile) {
        OsTestWriteFile(PathOf("big/r" + std::to_string(lFile) + ".bin"),
                        std::string(reinterpret_cast<const char *>(PackTestRandomBytes(4 << 20, lFile).data()),
                                    4 << 20));
    }
    // Returns 0 on success and 1 otherwise, as an exit code for the child process that runs it.
    auto fnAppend = [&] {
        return m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("big").c_str(), 0, 2, 1, OS_FILECOMPRESS_AUTO,
                                      nullptr) == OS_STS_SUCCESS
                   ? 0
                   : 1;
    };
    // The old package must be unchanged and still extract fully. The ".zvs" temporaries a stopped
    // child left behind are removed so the next round starts clean.
    auto fnOldStillThere = [&](const char *a_szHow) {
        EXPECT_EQ(OsTestReadFile(PathOf("p.pkg")), szBefore) << a_szHow;
        fs::remove_all(PathOf("out"));
        EXPECT_EQ(m_osfile.PackageExtract(PathOf("out").c_str(), PathOf("p.pkg").c_str(), 0, nullptr, 0),
                  OS_STS_SUCCESS)
            << a_szHow;
        EXPECT_EQ(OsTestReadFile(PathOf("out/old/a.txt")), "old content a") << a_szHow;
        EXPECT_EQ(OsTestReadFile(PathOf("out/old/b.log")), std::string(5000, 'b')) << a_szHow;
        for (const std::string &szLeft : OsTestNamesStartingWith(Dir(), ".zvs")) {
            fs::remove(PathOf(szLeft));
        }
    };
    for (bool blKill : {false, true}) {
        // The file-size limit is the old package plus 100,000 bytes, so the append reaches it long
        // before it could finish. With blKill false the child sees the write refused and exits 1;
        // with true it is ended by a signal.
        int lStatus = OsTestRunWithFileLimit(szBefore.size() + 100000, blKill, fnAppend);
        const char *szHow = blKill ? "killed by the limit" : "refused by the limit";
        EXPECT_TRUE(blKill ? WIFSIGNALED(lStatus) : WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 1)
            << szHow << " " << lStatus;
        fnOldStillThere(szHow);
    }
    // Killed while it writes: the parent waits until the new content has
    // grown well past the old package.
    OsTestChild child(fnAppend);
    bool blGrown = false;
    for (int lWait = 0; lWait < 2000 && !blGrown; ++lWait) {
        for (const std::string &szLeft : OsTestNamesStartingWith(Dir(), ".zvs")) {
            std::error_code ec;
            // Once a ".zvs" temporary is more than 1 MiB past the old package's size, the new
            // content has clearly begun. The error_code form skips a temporary that vanishes
            // between listing and sizing.
            blGrown = blGrown || fs::file_size(PathOf(szLeft), ec) > szBefore.size() + (1 << 20);
        }
        // Polls every 10 ms, giving up after 2,000 tries.
        OsSleep(blGrown ? 0 : 10);
    }
    child.Kill();
    EXPECT_TRUE(blGrown) << "the append ended before it could be killed";
    fnOldStillThere("killed");
}

// Whole or absent: every file under its final name below a_szRoot holds
// exactly its expected content (temporaries, ".zvs...", are passed over).
// The number of whole files, or -1 at the first other one.
int PackTestWholeOrAbsent(const std::string &a_szRoot, const std::map<std::string, std::string> &a_mapExpected)
{
    // Counts only regular files whose name does not begin with ".zvs".
    int lWhole = 0;
    std::error_code ec;
    // The error_code form makes a missing root count as zero files rather than throw.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(a_szRoot, ec)) {
        std::string szName = entry.path().filename().string();
        if (!entry.is_regular_file() || szName.rfind(".zvs", 0) == 0) {
            continue;
        }
        auto it = a_mapExpected.find(fs::relative(entry.path(), a_szRoot).string());
        // A file that is not expected, or whose bytes differ in any way, fails the whole check
        // with -1.
        if (it == a_mapExpected.end() || OsTestReadFile(entry.path().string()) != it->second) {
            return -1;
        }
        ++lWhole;
    }
    return lWhole;
}

// An extraction stopped at any moment, or failing on a full file system
// (a small tmpfs where the test may mount one, and a file-size limit)
// leaves no file part-written under its final name.
TEST_F(PackTest, StoppedExtractionLeavesFilesWholeOrAbsent)
{
    std::map<std::string, std::string> mapExpected;
    std::mt19937 rng(3);
    // Sixty files alternate between an "even" and an "odd" folder. Each holds 3,000 to 5,999
    // random bytes, apart from file 40, which holds 300,000.
    for (int lFile = 0; lFile < 60; ++lFile) {
        std::string szName = "top/" + std::string(lFile % 2 == 0 ? "even" : "odd") + "/f" + std::to_string(lFile) +
                             ".bin";
        std::vector<uint8_t> au8 = PackTestRandomBytes(lFile == 40 ? 300000 : 3000 + rng() % 3000, lFile);
        mapExpected[szName] = std::string(au8.begin(), au8.end());
        fs::create_directories(fs::path(PathOf(szName)).parent_path());
        OsTestWriteFile(PathOf(szName), mapExpected[szName]);
    }
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    auto fnExtract = [&](const std::string &a_szOut) {
        // Returns 0 on success and 1 otherwise, as an exit code for the child process.
        return m_osfile.PackageExtract(a_szOut.c_str(), PathOf("p.pkg").c_str(), 0, nullptr, 0) == OS_STS_SUCCESS ? 0
                                                                                                                 : 1;
    };
    // The file of 300,000 bytes is past the limit: refused, or killed there.
    for (bool blKill : {false, true}) {
        std::string szOut = PathOf(blKill ? "limit-kill" : "limit-refuse");
        // A 200,000-byte limit stops the extraction at file 40 at the latest. Files already
        // finished must be whole, and at least one is missing.
        int lStatus = OsTestRunWithFileLimit(200000, blKill, [&] { return fnExtract(szOut); });
        EXPECT_TRUE(blKill ? WIFSIGNALED(lStatus) : WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 1) << lStatus;
        int lWhole = PackTestWholeOrAbsent(szOut, mapExpected);
        EXPECT_GE(lWhole, 0) << szOut;
        EXPECT_LT(lWhole, 60) << szOut;
    }
    // In a 64 KiB file system the content does not fit.
    fs::create_directories(PathOf("small"));
    // The child answers 2 if the extraction unexpectedly fits, 0 if what landed is whole or
    // absent, and 1 otherwise. The helper itself answers -1 when no tmpfs can be mounted.
    int lAnswer = OsTestInSmallTmpfs(PathOf("small"), [&] {
        if (fnExtract(PathOf("small/out")) == 0) {
            return 2;
        }
        int lWhole = PackTestWholeOrAbsent(PathOf("small/out"), mapExpected);
        return lWhole >= 0 && lWhole < 60 ? 0 : 1;
    });
    if (lAnswer == -1) {
        std::cout << "no small tmpfs could be mounted here; the file-size limit stood in for a full disk\n";
    } else {
        EXPECT_EQ(lAnswer, 0) << "on a full file system";
    }
    // Killed while files are being written.
    for (int lRound = 0; lRound < 3; ++lRound) {
        std::string szOut = PathOf("kill" + std::to_string(lRound));
        OsTestChild child([&] { return fnExtract(szOut); });
        bool blWriting = false;
        // Waits until a ".zvs" temporary appears under the destination, meaning a file is being
        // written.
        for (int lWait = 0; lWait < 5000 && !blWriting; ++lWait) {
            std::error_code ec;
            for (const fs::directory_entry &entry : fs::recursive_directory_iterator(szOut, ec)) {
                blWriting = blWriting || entry.path().filename().string().rfind(".zvs", 0) == 0;
            }
            // Once writing is seen, sleeps 0, 1 or 2 ms depending on the round, so each kill lands
            // at a different moment.
            OsSleep(blWriting ? lRound : 1);
        }
        child.Kill();
        EXPECT_TRUE(blWriting) << "the extraction was not seen writing";
        // After a kill, some files may be missing, but none may be present with wrong content.
        EXPECT_GE(PackTestWholeOrAbsent(szOut, mapExpected), 0) << szOut;
    }
    // Undisturbed, everything arrives.
    EXPECT_EQ(fnExtract(PathOf("whole")), 0);
    EXPECT_EQ(PackTestWholeOrAbsent(PathOf("whole"), mapExpected), 60);
    // A complete extraction leaves no temporary behind in a destination folder.
    EXPECT_TRUE(OsTestNamesStartingWith(PathOf("whole/top/even"), ".zvs").empty());
}

TEST_F(PackTest, PackageFolderNamesAndTotals)
{
    fs::create_directories(PathOf("top/sub"));
    OsTestWriteFile(PathOf("top/a.txt"), "aaaa");
    OsTestWriteFile(PathOf("top/scan.jpg"), "jpegjpeg");
    OsTestWriteFile(PathOf("top/sub/b.txt"), "bb");
    struct {
        const char *szSource;
        const char *szPrefix;
        std::multiset<std::string> setNames;
    } const acase[] = {
        {"top", nullptr, {"top", "top", "top\\a.txt", "top\\sub", "top\\sub", "top\\sub\\b.txt"}},
        {"top", "p/q", {"p\\q", "p\\q\\top", "p\\q\\top", "p\\q\\top\\a.txt", "p\\q\\top\\sub", "p\\q\\top\\sub",
                         "p\\q\\top\\sub\\b.txt"}},
        {"top/*", nullptr, {".\\a.txt", ".\\sub", ".\\sub", ".\\sub\\b.txt"}},
        {"top/a.txt", "p", {"p", "p\\a.txt"}},
    };
    for (const auto &c : acase) {
        ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf(c.szSource).c_str(), 0, 1, 1,
                                         OS_FILECOMPRESS_AUTO, c.szPrefix),
                  OS_STS_SUCCESS)
            << c.szSource;
        // Every case overwrites p.pkg with mode 1, so the names read back belong to that case
        // alone.
        std::vector<std::string> vecNames = PackTestNames(PathOf("p.pkg"));
        EXPECT_EQ(std::multiset<std::string>(vecNames.begin(), vecNames.end()), c.setNames) << c.szSource;
        // With a wildcard there is no outermost folder to come first.
        if (strchr(c.szSource, '*') == nullptr) {
            EXPECT_EQ(vecNames.front(), *c.setNames.begin()) << "the outermost folder comes first";
        }
    }
    // The count covers the image that the second pass leaves out.
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    OsFilePackageHeader header;
    // The total sits at the start of the file in the header, which the memcpy reads back.
    memcpy(&header, OsTestReadFile(PathOf("p.pkg")).data(), sizeof(header));
    // 4 + 8 + 2 bytes: a.txt, scan.jpg and sub/b.txt. scan.jpg is counted although its name is not
    // among the chunks.
    EXPECT_EQ(header.u64TotalOriginalBytes, 4U + 8U + 2U);
}

// A source that is not there ends the call with the find's own status.
TEST_F(PackTest, MissingSourceAnswersTheFindsStatus)
{
    for (const char *szSource : {"missing", "missing/*.txt"}) {
        // The log is emptied on each round so that the line found belongs to this call.
        OsTestWriteFile(LogPath(), "");
        EXPECT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf(szSource).c_str(), 0, 1, 1,
                                         OS_FILECOMPRESS_AUTO, nullptr),
                  OS_STS_FILENOTFOUND)
            << szSource;
        EXPECT_NE(LogLine("FindFirst failed..."), "") << szSource;
        EXPECT_FALSE(OsTestExists(PathOf("p.pkg"))) << szSource;
    }
}

// A subfolder that cannot be listed is not packed as if it were empty.
TEST_F(PackTest, UnlistableSubfolderFailsThePackager)
{
    fs::create_directories(PathOf("top/sub/closed"));
    OsTestWriteFile(PathOf("top/sub/closed/secret.txt"), "unseen");
    // Mode 0 makes the folder unreadable to anyone who lacks the override capabilities.
    ASSERT_EQ(chmod(PathOf("top/sub/closed").c_str(), 0), 0);
    // Runs in a child process so that dropping capabilities does not affect the rest of the test
    // run.
    OsTestChild child([&] {
        if (!PackTestDropFileCapabilities()) {
            return 2;
        }
        EOSSTS eossts = m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1,
                                               OS_FILECOMPRESS_AUTO, nullptr);
        // The child answers 0 if the packager fails with OS_STS_FILENOTFOUND, 1 for any other
        // result, and 2 if capabilities could not be dropped.
        return eossts == OS_STS_FILENOTFOUND ? 0 : 1;
    });
    int lAnswer = child.Answer();
    child.Release();
    // The mode is restored before any assertion, so that the folder can still be removed even when
    // the test fails.
    chmod(PathOf("top/sub/closed").c_str(), 0700);
    ASSERT_NE(lAnswer, 2) << "capabilities could not be dropped";
    EXPECT_EQ(lAnswer, 0);
    EXPECT_NE(LogLine("FindFirst failed...<" + PathOf("top/sub/closed")), "");
    EXPECT_FALSE(OsTestExists(PathOf("p.pkg")));
}

// Entries whose names cannot be stored are left out, and a source whose
// content never reached the package is not deleted.
TEST_F(PackTest, UnstorableNamesAreLeftOutAndKept)
{
    fs::create_directories(PathOf("top"));
    // A 250-character name, with "prefix\top\" in front of it, is left out by the list writer. The
    // one-call packager without a prefix stores it, as the last check shows.
    std::string szLong(250, 'n');
    OsTestWriteFile(PathOf("top/" + szLong), "long");
    OsTestWriteFile(PathOf("top/back\\slash"), "back");
    OsTestWriteFile(PathOf("top/line\nfeed"), "line");
    OsTestWriteFile(PathOf("top/del\x7f"), "del");
    fs::create_directories(PathOf("top/ctl\x01"));
    OsTestWriteFile(PathOf("top/ctl\x01/in.txt"), "in");
    OsTestWriteFile(PathOf("top/ok.txt"), "ok");
    OsFilePackage osfilepackage = {};
    osfilepackage.u32Size = sizeof(osfilepackage);
    ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, nullptr, nullptr), OS_STS_SUCCESS);
    // Recursive, with delete requested, so the checks below show which sources were written and
    // removed.
    ASSERT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("top").c_str(), "prefix", 1, 1), OS_STS_SUCCESS);
    ASSERT_EQ(m_osfile.PackageWrite(&osfilepackage, PathOf("p.pkg").c_str(), 0), OS_STS_SUCCESS);
    m_osfile.PackageDataFree(&osfilepackage);
    std::vector<std::string> vecNames = PackTestNames(PathOf("p.pkg"));
    EXPECT_EQ(std::multiset<std::string>(vecNames.begin(), vecNames.end()),
              std::multiset<std::string>({"prefix", "prefix\\top", "prefix\\top\\ok.txt"}));
    // Only the stored file was deleted; every left-out source keeps its file.
    EXPECT_FALSE(OsTestExists(PathOf("top/ok.txt")));
    EXPECT_TRUE(OsTestExists(PathOf("top/" + szLong)));
    EXPECT_TRUE(OsTestExists(PathOf("top/back\\slash")));
    EXPECT_TRUE(OsTestExists(PathOf("top/line\nfeed")));
    EXPECT_TRUE(OsTestExists(PathOf("top/del\x7f")));
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("q.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    vecNames = PackTestNames(PathOf("q.pkg"));
    // The one-call packager also leaves out the backslash, line feed, DEL and control-byte names
    // and the folder with its content.
    EXPECT_EQ(std::multiset<std::string>(vecNames.begin(), vecNames.end()),
              std::multiset<std::string>({"top", "top", "top\\" + szLong}))
        << "the one-call packager";
}

TEST_F(PackTest, ProtectedModeCopyIsAPlainCopy)
{
    OsTestWriteFile(PathOf("a"), "abc");
    // A null source or target is refused as a bad argument.
    EXPECT_EQ(OsFileProtectedModeCopy(nullptr, "b"), OS_STS_BADARG);
    EXPECT_EQ(OsFileProtectedModeCopy("a", nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsFileProtectedModeCopy(PathOf("a").c_str(), PathOf("b").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("b")), "abc");
    // A second copy onto the existing "b" fails rather than overwriting it.
    EXPECT_EQ(OsFileProtectedModeCopy(PathOf("a").c_str(), PathOf("b").c_str()), OS_STS_FAIL);
}

// A held file is tried twice, unless its name marks a file that its owner
// keeps open on purpose; every failed open leaves a debug line.
TEST_F(PackTest, HeldFilesAreRetriedUnlessHeldOnPurpose)
{
    // Debug logging makes each failed open leave the line that is counted below.
    g_poslog->SetDebug(1);
    struct {
        const char *szName;
        size_t sizetTries;
    } const acase[] = {{"held.txt", 2}, {"held.xml", 1}, {"ui.log", 1}, {"a.lock", 1}, {"online", 1}};
    for (const auto &c : acase) {
        std::string szPath = PathOf(c.szName);
        OsTestWriteFile(szPath, "x");
        COsFile osfileHolder;
        ASSERT_EQ(osfileHolder.Open(szPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE),
                  OS_STS_SUCCESS);
        COsFile osfileSource;
        char szWork[512] = "";
        char szTemp[512] = "";
        EOSFILEPACKSOURCE eosfilepacksource = OS_FILEPACKSOURCE_FILE;
        ASSERT_EQ(OsFilePackSourceOpen(&osfileSource, szPath.c_str(), szWork, false, szTemp, sizeof(szTemp),
                                       &eosfilepacksource),
                  OS_STS_SUCCESS);
        EXPECT_EQ(eosfilepacksource, OS_FILEPACKSOURCE_COPY) << c.szName;
        osfileSource.Close();
        OsFilePackWorkFolderRemove(szWork);
        // The log builds up across cases, but each case has its own path, so lines are matched on
        // "<path>" to count only that case's tries.
        std::istringstream streamLog(OsTestReadFile(LogPath()));
        size_t sizetTries = 0;
        for (std::string szLine; std::getline(streamLog, szLine);) {
            if (szLine.find("CreateFileW failed") != std::string::npos &&
                szLine.find("<" + szPath + ">") != std::string::npos) {
                ++sizetTries;
            }
        }
        EXPECT_EQ(sizetTries, c.sizetTries) << c.szName;
    }
}

// What went away between listing and writing: a folder is left out, a
// file becomes the text that says why; the write still succeeds.
TEST_F(PackTest, EntriesGoneSinceListingDoNotFailTheWrite)
{
    fs::create_directories(PathOf("top/gone"));
    OsTestWriteFile(PathOf("top/lost.txt"), "lost");
    OsTestWriteFile(PathOf("top/kept.txt"), "kept");
    OsFilePackage osfilepackage = {};
    osfilepackage.u32Size = sizeof(osfilepackage);
    ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(m_osfile.PackageAddFolder(&osfilepackage, PathOf("top").c_str(), nullptr, 1, 0), OS_STS_SUCCESS);
    // Both entries are removed after listing but before writing.
    fs::remove(PathOf("top/gone"));
    fs::remove(PathOf("top/lost.txt"));
    ASSERT_EQ(m_osfile.PackageWrite(&osfilepackage, PathOf("p.pkg").c_str(), 0), OS_STS_SUCCESS);
    m_osfile.PackageDataFree(&osfilepackage);
    std::vector<std::string> vecNames = PackTestNames(PathOf("p.pkg"));
    // The missing folder is dropped, while lost.txt keeps its place and is given the replacement
    // text shown in the next check.
    EXPECT_EQ(std::multiset<std::string>(vecNames.begin(), vecNames.end()),
              std::multiset<std::string>({"top", "top\\lost.txt", "top\\kept.txt"}));
    ASSERT_EQ(m_osfile.PackageExtract(PathOf("out").c_str(), PathOf("p.pkg").c_str(), 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("out/top/lost.txt")), "Unable to package file: eossts=0x101\r\n");
    EXPECT_EQ(OsTestReadFile(PathOf("out/top/kept.txt")), "kept");
}

// When even a copy cannot be made (here a left-over copy.tmp is in the
// way), the file's place is taken by a text that names the failure; a text
// that cannot be made either ends the opener with 1 and no name.
TEST_F(PackTest, UnreadableSourceBecomesATextThatSaysWhy)
{
    OsTestWriteFile(PathOf("held.txt"), "held");
    COsFile osfileHolder;
    ASSERT_EQ(osfileHolder.Open(PathOf("held.txt").c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ,
                                OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    fs::create_directories(PathOf("work"));
    // A left-over copy.tmp in the work folder stops the fallback copy from being made.
    OsTestWriteFile(PathOf("work/copy.tmp"), "left over");
    for (bool blTextBlocked : {false, true}) {
        SCOPED_TRACE(blTextBlocked ? "text blocked" : "text made");
        if (blTextBlocked) {
            // A folder named package.proxy, which replaces the file made in the first round, keeps
            // the proxy text from being created.
            fs::remove(PathOf("work/package.proxy"));
            fs::create_directories(PathOf("work/package.proxy"));
        }
        char szWork[512] = "";
        SStrCpy(szWork, sizeof(szWork), PathOf("work").c_str());
        // szTemp starts as "x", so the check on the failure path shows that the opener clears it.
        char szTemp[512] = "x";
        EOSFILEPACKSOURCE eosfilepacksource = OS_FILEPACKSOURCE_FILE;
        COsFile osfileSource;
        EOSSTS eossts = OsFilePackSourceOpen(&osfileSource, PathOf("held.txt").c_str(), szWork, true, szTemp,
                                             sizeof(szTemp), &eosfilepacksource);
        if (blTextBlocked) {
            EXPECT_EQ(eossts, OS_STS_FAIL);
            EXPECT_STREQ(szTemp, "");
            EXPECT_NE(LogLine("Open failed...<" + PathOf("work/package.proxy") + ">"), "");
            continue;
        }
        ASSERT_EQ(eossts, OS_STS_SUCCESS);
        EXPECT_EQ(eosfilepacksource, OS_FILEPACKSOURCE_PROXY);
        EXPECT_EQ(std::string(szTemp), PathOf("work/package.proxy"));
        char achText[128] = {};
        uint32_t u32Read = 0;
        // Reads at most 127 bytes, which is more than the proxy text needs, and compares it whole.
        ASSERT_EQ(osfileSource.Read(achText, sizeof(achText) - 1, &u32Read), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(achText, u32Read), "Unable to package file: eossts=0x104\r\n");
    }
}

int s_lPackTestCalls = 0;

EOSSTS PackTestCount(OsFilePackageProgress *a_posfilepackageprogress)
{
    // Counts every call, and cancels whenever the caller passed user data.
    ++s_lPackTestCalls;
    return a_posfilepackageprogress->pvUser != nullptr ? OS_STS_CANCELLED : OS_STS_SUCCESS;
}

// The callback is called once per block even for an empty list, and its
// refusal is what the call answers.
TEST_F(PackTest, ProgressCallbackIsAskedAndObeyed)
{
    int lUser = 0;
    for (void *pvUser : {static_cast<void *>(nullptr), static_cast<void *>(&lUser)}) {
        s_lPackTestCalls = 0;
        OsFilePackage osfilepackage = {};
        osfilepackage.u32Size = sizeof(osfilepackage);
        // The callback and its user pointer are set when the list is created and passed back to
        // every later call.
        ASSERT_EQ(m_osfile.PackageDataCreate(&osfilepackage, 0, PackTestCount, pvUser), OS_STS_SUCCESS);
        std::string szPackage = PathOf(pvUser == nullptr ? "go.pkg" : "stop.pkg");
        EXPECT_EQ(m_osfile.PackageWrite(&osfilepackage, szPackage.c_str(), 0),
                  pvUser == nullptr ? OS_STS_SUCCESS : OS_STS_CANCELLED);
        // Even with no entries, the write asks the callback exactly once.
        EXPECT_EQ(s_lPackTestCalls, 1);
        // A cancelled write leaves no package file.
        EXPECT_EQ(OsTestExists(szPackage), pvUser == nullptr);
        m_osfile.PackageDataFree(&osfilepackage);
    }
    fs::create_directories(PathOf("top"));
    ASSERT_EQ(m_osfile.PackageFolder(PathOf("p.pkg").c_str(), PathOf("top").c_str(), 0, 1, 1, OS_FILECOMPRESS_AUTO,
                                     nullptr),
              OS_STS_SUCCESS);
    // A callback that always cancels makes the extraction itself answer OS_STS_CANCELLED.
    EXPECT_EQ(m_osfile.PackageExtract(PathOf("out").c_str(), PathOf("p.pkg").c_str(), 0,
                                      [](OsFilePackageProgress *) { return OS_STS_CANCELLED; }, 0),
              OS_STS_CANCELLED);
}

} // namespace
