/*
 * Unit tests for COsDeviceList and its helpers, each run in a fresh OsTestListsEnv whose paths
 * come from PathOf. They cover serial comparison, keyed finds, removal, found-flag sweeps and
 * snapshots, the writing of list files with their change tracking, disarmed writes,
 * per-application copies, a reader in another process, and loading configurations from driver
 * libraries and resource bytes. Finds and walks all follow one pattern: the call that returns an
 * entry is followed by a COsDeviceListLock guard, and the entry is only read while that guard
 * lives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosresource.h"
#include "os_cosservices.h"
#include "os_testdevicelist.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// Fixture that sets two configuration values the copy tests rely on: the legacy root under the
// test folder, where per-application copies start, and the user name "ann", which names each copy.
class DevListTest : public OsTestListsEnv {
protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE stops SetUp when the base setup fails, so no configuration is
        // set on a half-built environment.
        ASSERT_NO_FATAL_FAILURE(OsTestListsEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTPATHLEGACY, PathOf("legacy"));
        SetCfg(OS_CFGTAG_USERNAME, "ann");
    }

    static bool Logged(const std::string &a_szText) { return OsTestLogContains(a_szText); }

    // Full path of a list file as UpdateFile places it: "net.list" lands at
    // common/zqscannerservice/lists/net.list under the test root.
    std::string ListPath(const std::string &a_szName) const { return PathOf("common/zqscannerservice/lists/") + a_szName; }

    // Writes the named list file from the given list, passing null or false for every other
    // option; the tests pass a null list when they want the named files removed.
    void Update(const char *a_szName, COsDeviceList *a_posdevicelist)
    {
        COsDeviceList::UpdateFile(a_szName, a_posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                                  __LINE__);
    }
};

// Builds a present record with the given wire, ids and serial, in group "models" and type "adf".
// Every other field, blFound included, stays zero from the value initialisation, so a sweep
// removes such an entry unless a test sets blFound. The serial is copied with strcpy and must fit
// szSerialNumber.
OsUsbFind DevListRecord(EOSUSBWIRE a_eosusbwire, int32_t a_lVid, int32_t a_lPid, const char *a_szSerial)
{
    OsUsbFind o{};
    o.eosusbwire = a_eosusbwire;
    o.lVid = a_lVid;
    o.lPid = a_lPid;
    strcpy(o.szSerialNumber, a_szSerial);
    strcpy(o.szGroup, "models");
    strcpy(o.szDeviceType, "adf");
    o.blPresent = 1;
    return o;
}

// The index of the entry found, -1 for none; the list is unlocked again.
int DevListFind(COsDeviceList *a_posdevicelist, const OsUsbFind &a_osusbfindKey, bool a_blSerialLock,
                bool a_blIdsOnly = false)
{
    // FindAndLock returns with the list locked whether or not it found an entry; the guard made
    // next releases that lock on each return, and the walk below runs before then, so the pointer
    // is compared against the entries the find saw.
    OsUsbFind *posusbfind =
        a_posdevicelist->FindAndLock("test", __FILE__, __LINE__, &a_osusbfindKey, a_blSerialLock, a_blIdsOnly);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    int lIndex = 0;
    // The loop counts positions from the head and returns the position of the entry FindAndLock
    // gave; a null result, or one not met in the walk, falls through to -1.
    for (OsUsbFind *p = a_posdevicelist->GetFirst("test", __FILE__, __LINE__, 0); p != nullptr;
         p = a_posdevicelist->GetNext(p), ++lIndex) {
        if (p == posusbfind) {
            return lIndex;
        }
    }
    return -1;
}

} // namespace

// Only the sign of OsUsbSerialCompare is checked. Digits compare by value with leading zeros
// ignored ("0123" equals "123"), empty and non-digit text count as zero, trailing non-digits are
// dropped ("42x" equals "0042"), and serials longer than any 64-bit number still order, as the
// 30-digit pair differing only in its last digit shows.
TEST_F(DevListTest, SerialNumbersCompareAsNumbersOfAnyLength)
{
    struct {
        const char *szLeft;
        const char *szRight;
        int lSign;
    } aCases[] = {
        {"1500", "1000", 1},       {"0123", "123", 0},     {"", "0", 0},
        {"abc", "000", 0},         {"99", "100", -1},      {"12345678901", "2000", 1},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"42x", "0042", 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string(c.szLeft) + " " + c.szRight);
        int lResult = OsUsbSerialCompare(c.szLeft, c.szRight);
        // (r > 0) - (r < 0) maps any result to -1, 0 or 1; a result of 500 gives 1 - 0 = 1.
        EXPECT_EQ(c.lSign, (lResult > 0) - (lResult < 0));
    }
}

// Three entries with the same ids differ only in their serial range: 1000 to 2000, 2001 to 3000,
// and 1000 with no maximum.
TEST_F(DevListTest, FindsTheEntryThatMatchesTheKey)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfindLow = DevListRecord(OS_USBWIRE_USB, 0x40a, 1, "");
    strcpy(osusbfindLow.szMinimumSerialNumber, "1000");
    strcpy(osusbfindLow.szMaximumSerialNumber, "2000");
    OsUsbFind osusbfindHigh = osusbfindLow;
    strcpy(osusbfindHigh.szMinimumSerialNumber, "2001");
    strcpy(osusbfindHigh.szMaximumSerialNumber, "3000");
    OsUsbFind osusbfindOpen = osusbfindLow;
    strcpy(osusbfindOpen.szMinimumSerialNumber, "1000");
    // An empty maximum leaves the range open upward, which is why the 11-digit serial matches only
    // this third entry.
    osusbfindOpen.szMaximumSerialNumber[0] = '\0';
    for (const OsUsbFind *p : {&osusbfindLow, &osusbfindHigh, &osusbfindOpen}) {
        ASSERT_TRUE(osdevicelist.LinkCreate(p));
    }
    // An empty key serial matches the first entry, 1500 and 2500 fall in the first and second
    // ranges, and 999 is below every minimum. A key wire of OS_USBWIRE_UNDEFINED still matches the
    // USB entries, while a key whose szSsidAdhoc holds "false" matches none.
    struct {
        const char *szSerial;
        const char *szSsidAdhoc;
        int lIndex;
    } aCases[] = {
        {"", "", 0},
        {"1500", "", 0},
        {"2500", "", 1},
        {"12345678901", "", 2},
        {"999", "", -1},
        {"", "false", -1},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szSerial);
        OsUsbFind osusbfindKey = DevListRecord(OS_USBWIRE_UNDEFINED, 0x40a, 1, c.szSerial);
        strcpy(osusbfindKey.szSsidAdhoc, c.szSsidAdhoc);
        EXPECT_EQ(c.lIndex, DevListFind(&osdevicelist, osusbfindKey, false));
    }
}

// Searches follow every change of the list, whoever made it.
TEST_F(DevListTest, FindsWhatTheListHoldsAfterEveryChange)
{
    COsDeviceList osdevicelist;
    // Both records start with blFound zero, which the sweep further down relies on.
    OsUsbFind osusbfindA = DevListRecord(OS_USBWIRE_USB, 1, 1, "A");
    OsUsbFind osusbfindB = DevListRecord(OS_USBWIRE_USB, 1, 1, "B");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfindA));
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfindB));
    OsUsbFind osusbfindKey = DevListRecord(OS_USBWIRE_USB, 1, 1, "");
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindKey, false), 0);
    // LinkFree with record A removes A; the key with an empty serial then finds B at index 0, and
    // A's own key finds nothing.
    osdevicelist.LinkFree(&osusbfindA, 1);
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindKey, false), 0) << "B is first now";
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindA, false), -1);
    // Passing 1 as the third argument links A at the head instead of behind B, so A is found at
    // index 0.
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfindA, nullptr, 1));
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindA, false), 0) << "a new head";
    // No entry was ever marked found, so clearing the flags and sweeping removes both A and B and
    // empties the list.
    osdevicelist.DeviceFoundClearAll();
    osdevicelist.DeviceFoundRemoveIfNotFound(nullptr, nullptr);
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindKey, false), -1);
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfindB));
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindKey, false), 0);
    osdevicelist.Clear();
    EXPECT_EQ(DevListFind(&osdevicelist, osusbfindKey, false), -1);
}

// The stored serial is "0123". Under the serial lock the key "123" is not matched, although
// OsUsbSerialCompare calls the two equal, while the ids-only search matches on vid and pid alone.
// A key serial of "0" is matched, a different pid is not, and
// OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK set to 0x1 makes the locked search pass over the serial
// again.
TEST_F(DevListTest, SerialLockComparesSerialsUnlessRelaxed)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_USB, 0x40a, 1, "0123");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    OsUsbFind osusbfindKey = DevListRecord(OS_USBWIRE_USB, 0x40a, 1, "123");
    EXPECT_EQ(-1, DevListFind(&osdevicelist, osusbfindKey, true));
    EXPECT_EQ(0, DevListFind(&osdevicelist, osusbfindKey, true, true));
    strcpy(osusbfindKey.szSerialNumber, "0");
    EXPECT_EQ(0, DevListFind(&osdevicelist, osusbfindKey, true));
    osusbfindKey.lPid = 2;
    EXPECT_EQ(-1, DevListFind(&osdevicelist, osusbfindKey, true));
    osusbfindKey.lPid = 1;
    strcpy(osusbfindKey.szSerialNumber, "123");
    SetCfg(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, "0x1");
    EXPECT_EQ(0, DevListFind(&osdevicelist, osusbfindKey, true));
}

// An empty key name finds nothing though the entry exists. Each find is followed by its own guard,
// the first inside an inner scope so that its lock is released before the second FindByName.
TEST_F(DevListTest, FindsByANameTheKeyGives)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_ETHER, 1, 1, "");
    strcpy(osusbfind.szMdnsName, "zx.local");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    OsUsbFind osusbfindKey{};
    {
        OsUsbFind *p = osdevicelist.FindByName("test", __FILE__, __LINE__, &osusbfindKey);
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        EXPECT_EQ(nullptr, p);
    }
    strcpy(osusbfindKey.szMdnsName, "zx.local");
    OsUsbFind *p = osdevicelist.FindByName("test", __FILE__, __LINE__, &osusbfindKey);
    COsDeviceListLock osdevicelistlock(&osdevicelist);
    EXPECT_NE(nullptr, p);
}

// GetSnapshot returns null for an empty list and for a wire no entry has; otherwise it returns a
// new list that the caller owns, here held by unique_ptr.
TEST_F(DevListTest, FreesSweepsAndSnapshots)
{
    COsDeviceList osdevicelist;
    int32_t eosusbwireWifi = OS_USBWIRE_WIFI;
    EXPECT_EQ(nullptr, osdevicelist.GetSnapshot(nullptr));
    OsUsbFind aosusbfind[] = {
        DevListRecord(OS_USBWIRE_USB, 1, 1, "A"),
        DevListRecord(OS_USBWIRE_USB, 1, 1, "B"),
        DevListRecord(OS_USBWIRE_ETHER, 1, 1, "C"),
        DevListRecord(OS_USBWIRE_STATICIP, 1, 1, "D"),
    };
    // blFound is set on each record, so only the flags cleared later decide what the sweep
    // removes.
    for (OsUsbFind &o : aosusbfind) {
        o.blFound = 1;
        ASSERT_TRUE(osdevicelist.LinkCreate(&o));
    }
    EXPECT_EQ(nullptr, osdevicelist.GetSnapshot(&eosusbwireWifi));

    OsUsbFind osusbfindKey = DevListRecord(OS_USBWIRE_USB, 1, 1, "");
    // The key with an empty serial removes one entry, the first match A, leaving B, C and D in
    // order.
    osdevicelist.LinkFree(&osusbfindKey, 1);
    std::unique_ptr<COsDeviceList> posdevicelistSnapshot(osdevicelist.GetSnapshot(nullptr));
    ASSERT_NE(nullptr, posdevicelistSnapshot);
    std::vector<std::string> aszSerials;
    {
        OsUsbFind *p = posdevicelistSnapshot->GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(posdevicelistSnapshot.get());
        for (; p != nullptr; p = posdevicelistSnapshot->GetNext(p)) {
            aszSerials.push_back(p->szSerialNumber);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"B", "C", "D"}), aszSerials);

    // After the flags are cleared, the sweep calls back once per removed entry with lEvent 2 and
    // the given user pointer; the USB and ether entries B and C go, while the static-IP entry D
    // stays.
    osdevicelist.DeviceFoundClearAll();
    std::vector<std::string> aszRemoved;
    osdevicelist.DeviceFoundRemoveIfNotFound(
        [](OsUsbFind *a_posusbfind, void *a_pvUser) {
            EXPECT_EQ(2, a_posusbfind->lEvent);
            static_cast<std::vector<std::string> *>(a_pvUser)->push_back(a_posusbfind->szSerialNumber);
        },
        &aszRemoved);
    EXPECT_EQ((std::vector<std::string>{"B", "C"}), aszRemoved);
    // The snapshot taken after the sweep holds D alone.
    std::unique_ptr<COsDeviceList> posdevicelistLeft(osdevicelist.GetSnapshot(nullptr));
    ASSERT_NE(nullptr, posdevicelistLeft);
    OsUsbFind *p = posdevicelistLeft->GetFirst("test", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(posdevicelistLeft.get());
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("D", p->szSerialNumber);
    EXPECT_EQ(nullptr, posdevicelistLeft->GetNext(p));
}

// The file is written only when its text differs or it went missing; a
// stale copy planted in its place shows that nothing was written.
TEST_F(DevListTest, WritesAListFileOnlyWhenItChanged)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_ETHER, 1, 1, "S1");
    strcpy(osusbfind.szMdnsName, "abc");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    Update("net.list", &osdevicelist);
    std::string szText = OsTestReadFile(ListPath("net.list"));
    ASSERT_NE(std::string::npos, szText.find("<mdnsname><![CDATA[abc]]>"));
    {
        // The process id's "<pid>" comes first and is not the product's.
        COsDeviceList osdevicelistRead;
        ASSERT_EQ(OS_STS_SUCCESS, osdevicelistRead.Load(false, szText.c_str()));
        OsUsbFind *p = osdevicelistRead.GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(&osdevicelistRead);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(1, p->lPid);
        EXPECT_STREQ("abc", p->szMdnsName);
    }
    struct stat statFile{};
    ASSERT_EQ(0, stat(ListPath("net.list").c_str(), &statFile));
    // List files are expected to carry the permission bits 0660, read and write for owner and
    // group only.
    EXPECT_EQ(0660u, statFile.st_mode & 0777);

    // Unchanged is what the file holds now, not what this process wrote
    // last: another writer's text is replaced, an equal text left alone.
    OsTestWriteFile(ListPath("net.list"), "another writer's");
    // The planted text differs from the list's text, so this Update writes the list's text back in
    // full.
    Update("net.list", &osdevicelist);
    EXPECT_EQ(szText, OsTestReadFile(ListPath("net.list")));
    ASSERT_EQ(0, stat(ListPath("net.list").c_str(), &statFile));
    // stat is taken before this second Update so that an unchanged inode afterwards shows the file
    // was left in place.
    Update("net.list", &osdevicelist);
    struct stat statAgain{};
    ASSERT_EQ(0, stat(ListPath("net.list").c_str(), &statAgain));
    EXPECT_EQ(statFile.st_ino, statAgain.st_ino) << "an equal text is not written again";

    // A removed file counts as changed although the list is the same, so Update creates it again
    // with the same text.
    unlink(ListPath("net.list").c_str());
    Update("net.list", &osdevicelist);
    EXPECT_EQ(szText, OsTestReadFile(ListPath("net.list")));

    // Two bytes of equal parity trading places leave a 16-bit sum as it was.
    osdevicelist.Clear();
    strcpy(osusbfind.szMdnsName, "cba");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    Update("net.list", &osdevicelist);
    EXPECT_NE(std::string::npos, OsTestReadFile(ListPath("net.list")).find("<mdnsname><![CDATA[cba]]>"));
    // No name starting with ".zvs" may be left in the lists folder once the writes are done.
    EXPECT_TRUE(OsTestNamesStartingWith(PathOf("common/zqscannerservice/lists"), ".zvs").empty());
}

TEST_F(DevListTest, DisarmedWritesNothingButDeletes)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_USB, 1, 1, "S1");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    // Two pnp list files are written while armed, so the pattern removal below has files to match.
    Update("a.pnp.list", &osdevicelist);
    Update("b.pnp.list", &osdevicelist);
    ASSERT_TRUE(OsTestExists(ListPath("a.pnp.list")));
    // With s_blArmed false, an Update with a list writes nothing: usb.list is never created.
    s_blArmed = false;
    Update("usb.list", &osdevicelist);
    EXPECT_FALSE(OsTestExists(ListPath("usb.list")));
    // A null list with the pattern "*.pnp.list" still removes every matching file, a and b alike,
    // while disarmed.
    Update("*.pnp.list", nullptr);
    EXPECT_FALSE(OsTestExists(ListPath("a.pnp.list")));
    EXPECT_FALSE(OsTestExists(ListPath("b.pnp.list")));
}

// After OS_DEVICELIST_SLOTS distinct names, "last.list" is one name more than the tracking holds;
// the test expects its text to be written again over a planted stale copy, and the log to report
// that s_achecksum is too small.
TEST_F(DevListTest, ASeventeenthNameIsWrittenEveryTime)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_USB, 1, 1, "S1");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    for (int l = 0; l < OS_DEVICELIST_SLOTS; ++l) {
        Update(("f" + std::to_string(l) + ".list").c_str(), &osdevicelist);
    }
    Update("last.list", &osdevicelist);
    std::string szText = OsTestReadFile(ListPath("last.list"));
    OsTestWriteFile(ListPath("last.list"), "stale");
    Update("last.list", &osdevicelist);
    EXPECT_EQ(szText, OsTestReadFile(ListPath("last.list")));
    EXPECT_TRUE(Logged("usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger..."));
}

// The per-application copy goes under the serial's folder only when the
// serial is one plain name.
TEST_F(DevListTest, CopiesAPnpListUnderAPlainSerialOnly)
{
    // The copy path joins the legacy root, the list name without ".pnp.list", "data", the serial
    // and the user name: "zx.pnp.list" with serial SN42 and user "ann" gives
    // legacy/zx/data/SN42/ann.pnp.list.
    struct {
        const char *szSerial;
        const char *szCopy; // null: none anywhere
    } aCases[] = {
        {"SN42", "legacy/zx/data/SN42/ann.pnp.list"},
        {"..", nullptr},
        {"a/../../b", nullptr},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szSerial);
        COsDeviceList osdevicelist;
        OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_USB, 1, 1, c.szSerial);
        ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
        Update("zx.pnp.list", &osdevicelist);
        ASSERT_TRUE(OsTestExists(ListPath("zx.pnp.list")));
        if (c.szCopy != nullptr) {
            EXPECT_EQ(OsTestReadFile(ListPath("zx.pnp.list")), OsTestReadFile(PathOf(c.szCopy)));
        }
        // legacy/zx/b is where "a/../../b" would lead if joined as a folder name under
        // legacy/zx/data, so its absence shows the serial was refused.
        EXPECT_FALSE(OsTestExists(PathOf("legacy/zx/b")));
        EXPECT_FALSE(OsTestExists(PathOf("legacy/ann.pnp.list")));
    }
    // A null list removes the list file, and the SN42 copy is expected to read back empty
    // afterwards.
    Update("zx.pnp.list", nullptr);
    EXPECT_EQ("", OsTestReadFile(PathOf("legacy/zx/data/SN42/ann.pnp.list")));
}

// A reader in another process sees one whole text or the other.
TEST_F(DevListTest, AReaderNeverSeesHalfAFile)
{
    // The two lists hold 40 and 80 entries, so their texts differ in length and a torn write would
    // show as a wrong start or end.
    COsDeviceList aosdevicelist[2];
    for (int l = 0; l < 2; ++l) {
        for (int lEntry = 0; lEntry < 40 * (l + 1); ++lEntry) {
            OsUsbFind osusbfind = DevListRecord(OS_USBWIRE_USB, 1, lEntry, "S1");
            ASSERT_TRUE(aosdevicelist[l].LinkCreate(&osusbfind));
        }
    }
    Update("usb.list", &aosdevicelist[0]);
    std::string szPath = ListPath("usb.list");
    // The child reads the file 2000 times and returns 1 as soon as a text does not start with
    // "<devicelist>\r\n" or end with "</devicelist>"; the size check before compare keeps a text
    // shorter than 13 bytes from being measured before its start.
    OsTestChild ostestchild([&szPath] {
        for (int l = 0; l < 2000; ++l) {
            std::string szText = OsTestReadFile(szPath);
            if (szText.rfind("<devicelist>\r\n", 0) != 0 ||
                szText.size() < 13 || szText.compare(szText.size() - 13, 13, "</devicelist>") != 0) {
                return 1;
            }
        }
        return 0;
    });
    // The parent alternates the two lists for 200 writes while the child reads; Answer gives the
    // child's result, 0 when every read was whole.
    for (int l = 0; l < 200; ++l) {
        Update("usb.list", &aosdevicelist[l % 2]);
    }
    EXPECT_EQ(0, ostestchild.Answer());
}

// Driver folders hold device libraries whose configurations are read from
// the files; one without the service, one broken, and one not a folder.
TEST_F(DevListTest, LoadsTheConfigurationsOfEveryDriver)
{
    // m1 wraps its list in devdevicelist inside other markup and declares the service with a
    // staticip block, m2 has no service element, and m3 is cut off mid-tag.
    struct {
        const char *szFolder;
        const char *szConfig;
    } aCases[] = {
        {"m1", "<x><devdevicelist><devicelist><device><group>models</group><devicetype>adf</devicetype>"
               "<zqscannerservice>true</zqscannerservice><staticip><vid>1</vid></staticip></device>"
               "</devicelist></devdevicelist></x>"},
        {"m2", "<devicelist><device><group>models</group><devicetype>adf</devicetype><usb><vid>2</vid></usb>"
               "</device></devicelist>"},
        {"m3", "<devicelist><zqscannerservice>true</zqscannerservice><device"},
    };
    for (const auto &c : aCases) {
        std::string szLib = PathOf(std::string("sys/") + c.szFolder + "/lib");
        // Each folder gets a copy of the ZVS_RESMOD library as lib/device.so, whose DEVICECONFIG
        // resource is then replaced with the case's text.
        ASSERT_EQ(0, system(("mkdir -p " + szLib + " && cp " ZVS_RESMOD " " + szLib + "/device.so").c_str()));
        COsResource osresource;
        ASSERT_EQ(OS_STS_SUCCESS, osresource.ReadWrite((szLib + "/device.so").c_str(), "DEVICECONFIG",
                                                       OS_RESOURCE_TYPE_RCDATA, strlen(c.szConfig),
                                                       const_cast<char *>(c.szConfig), 0, nullptr));
    }
    // A plain file beside the folders must be passed over by the loader.
    OsTestWriteFile(PathOf("sys/file"), "x");
    SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("sys"));

    COsDeviceList osdevicelist;
    // Only m1 yields an entry, vid 1 from its staticip block; m2 without the service, the broken
    // m3 and the plain file add nothing.
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(true, nullptr));
    {
        OsUsbFind *p = osdevicelist.GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(1, p->lVid);
        EXPECT_EQ(nullptr, osdevicelist.GetNext(p));
    }
    // Naming m2 as the model folder and loading with false leaves the list empty, so the entry
    // from the first Load is not kept.
    SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "m2");
    EXPECT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, nullptr));
    EXPECT_TRUE(osdevicelist.IsEmpty());

    bool blNetwork = false;
    bool blNotExcluded = false;
    std::string szText;
    // For m1 the returned text starts with "<devicelist>" taken from inside devdevicelist, and
    // both flags come back true.
    EXPECT_TRUE(OsUsbDeviceDllUsesService(PathOf("sys/m1/lib/device.so").c_str(), &szText, &blNetwork, &blNotExcluded));
    EXPECT_EQ(0u, szText.find("<devicelist>"));
    EXPECT_TRUE(blNetwork);
    EXPECT_TRUE(blNotExcluded);
    // blNetwork still holds true from the call above, so reading false afterwards shows the call
    // resets it for m2; null is accepted for the outputs not wanted.
    EXPECT_FALSE(OsUsbDeviceDllUsesService(PathOf("sys/m2/lib/device.so").c_str(), nullptr, &blNetwork, nullptr));
    EXPECT_FALSE(blNetwork);
}

// A resource's bytes end at the first zero byte; the device list inside
// "devdevicelist" is what counts.
TEST_F(DevListTest, DeviceConfigBytesAreCutToTheirDeviceList)
{
    // The second and third byte strings are built with explicit lengths so the zero byte inside
    // them survives into the std::string: 41 bytes of the service element, the zero and 32 more
    // make 74; 15 bytes of the open tag, the zero and 41 more make 57.
    struct {
        std::string szBytes;
        const char *szText;
        bool blUses;
    } aCases[] = {
        {"<devdevicelist><x><zqscannerservice>true</zqscannerservice></x></devdevicelist>tail",
         "<x><zqscannerservice>true</zqscannerservice></x>", true},
        {std::string("<zqscannerservice>true</zqscannerservice>\0<devdevicelist>x</devdevicelist>", 74),
         "<zqscannerservice>true</zqscannerservice>", true},
        {std::string("<devdevicelist>\0<zqscannerservice>true</zqscannerservice>", 57), "", false},
        {"<devdevicelist><![CDATA[<ether>]]></devdevicelist>", "<ether>", false},
    };
    for (const auto &c : aCases) {
        // The first case keeps only what lies between the devdevicelist tags, dropping "tail"; the
        // second stops at the zero and, with no devdevicelist left, keeps the whole service
        // element; the third leaves an open tag with no close and gives empty text; the fourth
        // unwraps the CDATA to "<ether>", which carries no service.
        std::string szText = OsUsbDeviceConfigCut(c.szBytes.data(), c.szBytes.size());
        EXPECT_EQ(szText, c.szText);
        EXPECT_EQ(OsUsbDeviceConfigUsesService(szText, nullptr, nullptr, nullptr), c.blUses) << c.szText;
    }
}
