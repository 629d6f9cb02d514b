/*
 * Tests the network-interface layer against fake sysfs folders built under the test's own
 * temporary folder, and against a real veth pair in a network namespace of the test's own. A fake
 * interface is a folder of small files (type, uevent, address, addr_assign_type), and
 * OsPlatNetifSetSysfsRoot points the code under test at the folder that holds them. Every test
 * that changes the root leaves it set until TearDown puts it back. The namespace test starts a
 * watcher whose callback records change types into NetifTestChanges. The test then waits on those
 * records while it adds and deletes links with the ip command.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netif.h"
#include "os_testenv.h"

namespace {

class NetifTest : public OsTestEnv {
protected:
    void TearDown() override
    {
        // Resetting the root before the base teardown means the next test does not go on reading
        // this test's fake folder.
        OsPlatNetifSetSysfsRoot(nullptr);
        OsTestEnv::TearDown();
    }

    // One interface folder of a fake sysfs root; a null value leaves the
    // file out.
    void FakeInterface(const char *a_szName, const char *a_szType, const char *a_szUevent, const char *a_szAddress,
                       const char *a_szAssign)
    {
        std::string szFolder = PathOf("net/") + a_szName;
        // mkdir on a folder that already exists just fails, so several calls in one test put their
        // interface folders side by side under the same net folder.
        mkdir(PathOf("net").c_str(), 0700);
        mkdir(szFolder.c_str(), 0700);
        const std::pair<const char *, const char *> afile[] = {
            {"type", a_szType}, {"uevent", a_szUevent}, {"address", a_szAddress}, {"addr_assign_type", a_szAssign}};
        for (const auto &file : afile) {
            if (file.second != nullptr) {
                // Each file gets a trailing newline, as sysfs files have, so a type of "1" is
                // written as "1\n".
                OsTestWriteFile(szFolder + "/" + file.first, std::string(file.second) + "\n");
            }
        }
        // The root is the folder that holds the interface folders, not the interface folder
        // itself.
        OsPlatNetifSetSysfsRoot(PathOf("net").c_str());
    }

    // The child's answer, run in a network namespace of its own with a sysfs
    // that shows it.
    int InNamespace(const std::function<int()> &a_fn)
    {
        std::string szSysfs = PathOf("sys");
        return OsTestInOwnNetwork(szSysfs, [&] {
            // Set inside the function that OsTestInOwnNetwork runs, so the root applies where a_fn
            // runs. It points at class/net under szSysfs rather than at a fake net folder.
            OsPlatNetifSetSysfsRoot((szSysfs + "/class/net").c_str());
            return a_fn();
        });
    }
};

// Collects the watcher's change types.
struct NetifTestChanges {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> alType;

    // A plain function pointer that can be handed to OsPlatNetifWatchStart together with the
    // struct as a_pvUser. Each call appends under the lock and wakes every waiter.
    static void Record(void *a_pvUser, int32_t a_lType)
    {
        NetifTestChanges *p = static_cast<NetifTestChanges *>(a_pvUser);
        std::lock_guard<std::mutex> lock(p->mutex);
        p->alType.push_back(a_lType);
        p->cv.notify_all();
    }

    // Bounded: false when no change of the type came within ten seconds.
    bool WaitFor(int32_t a_lType)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate scans every type recorded so far, so a change recorded before the call
        // also counts. That is why the veth test calls Clear before the step whose change it waits
        // for. When the ten seconds run out, wait_for returns the predicate's last result.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            for (int32_t lType : alType) {
                if (lType == a_lType) {
                    return true;
                }
            }
            return false;
        });
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        alType.clear();
    }
};

} // namespace

TEST_F(NetifTest, KindComesFromSysfsNeverFromTheName)
{
    struct Case {
        const char *szName;
        const char *szType;
        const char *szUevent;
        uint32_t u32IfType;
    };
    // The kind follows the type file and DEVTYPE in uevent, never the name. eth0 with DEVTYPE=wlan
    // is Wi-Fi, while wlan0 without it is Ethernet, and so is a bridge. Type 772 gives loopback.
    // Type 65534 gives other even with DEVTYPE=wlan, and so does a folder with no type file.
    const Case acase[] = {
        {"wlp2s0", "1", "DEVTYPE=wlan\nINTERFACE=wlp2s0", OS_PLATNETIF_TYPE_WIFI},
        {"eth0", "1", "DEVTYPE=wlan", OS_PLATNETIF_TYPE_WIFI},
        {"wlan0", "1", "INTERFACE=wlan0", OS_PLATNETIF_TYPE_ETHERNET},
        {"enp3s0", "1", nullptr, OS_PLATNETIF_TYPE_ETHERNET},
        {"br0", "1", "DEVTYPE=bridge", OS_PLATNETIF_TYPE_ETHERNET},
        {"lo", "772", "INTERFACE=lo", OS_PLATNETIF_TYPE_LOOPBACK},
        {"tun0", "65534", "DEVTYPE=wlan", OS_PLATNETIF_TYPE_OTHER},
        {"gone", nullptr, nullptr, OS_PLATNETIF_TYPE_OTHER},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        // Each case gets its own folder, and FakeInterface sets the root again, so the earlier
        // cases' folders stay beside it unused.
        FakeInterface(c.szName, c.szType, c.szUevent, nullptr, nullptr);
        EXPECT_EQ(OsPlatNetifType(c.szName), c.u32IfType);
    }
}

TEST_F(NetifTest, IdentityTakesThePermanentAddressElseTheName)
{
    struct Case {
        const char *szName;
        const char *szType;
        const char *szAddress;
        const char *szAssign;
        const char *szPermanent;
        const char *szKey;
    };
    // The key prefers the permanent address when it is given, non-empty and not all zeros (enp4s0,
    // despite assign type 3). Otherwise the current address is used only with assign type 0 and a
    // nonzero value (enp3s0, enp5s0). Every other case, including a missing address file, gives
    // "name:" and the interface name.
    const Case acase[] = {
        {"enp3s0", "1", "52:54:00:12:34:56", "0", nullptr, "mac:52:54:00:12:34:56"},
        {"enp4s0", "1", "5a:11:22:33:44:77", "3", "52:54:00:12:34:57", "mac:52:54:00:12:34:57"},
        {"enp5s0", "1", "52:54:00:12:34:58", "0", "00:00:00:00:00:00", "mac:52:54:00:12:34:58"},
        {"veth0", "1", "5a:11:22:33:44:55", "1", nullptr, "name:veth0"},
        {"br0", "1", "5a:11:22:33:44:66", "3", "", "name:br0"},
        {"lo", "772", "00:00:00:00:00:00", "0", nullptr, "name:lo"},
        {"dummy", "1", "00:00:00:00:00:00", "0", nullptr, "name:dummy"},
        {"bare", "1", nullptr, nullptr, nullptr, "name:bare"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        FakeInterface(c.szName, c.szType, nullptr, c.szAddress, c.szAssign);
        char szKey[128];
        // szKey is 128 bytes, ample for "mac:" plus 17 characters of address or for "name:" plus
        // these short names.
        OsPlatNetifIdentityKey(c.szName, c.szPermanent, szKey, sizeof(szKey));
        EXPECT_STREQ(szKey, c.szKey);
    }
}

TEST_F(NetifTest, GuidIsStablePerKeyWithVersionAndVariant)
{
    uint8_t au8A[16];
    uint8_t au8B[16];
    uint8_t au8C[16];
    // The same key, given twice, must give identical bytes, and a key differing in one character
    // must give different bytes.
    OsPlatNetifGuidFromKey("name:veth0", au8A);
    OsPlatNetifGuidFromKey("name:veth0", au8B);
    OsPlatNetifGuidFromKey("name:veth1", au8C);
    EXPECT_EQ(memcmp(au8A, au8B, 16), 0);
    EXPECT_NE(memcmp(au8A, au8C, 16), 0);
    for (const uint8_t *pu8 : {au8A, au8C}) {
        // The checked version is the high nibble of byte 7, which must be 8. The variant is the
        // top two bits of byte 8, which must be binary 10.
        EXPECT_EQ(pu8[7] & 0xF0, 0x80);
        EXPECT_EQ(pu8[8] & 0xC0, 0x80);
    }
}

// A veth pair in a namespace of the test's own: listed in index order with
// its address, reported when it comes and when it goes.
TEST_F(NetifTest, VethPairIsListedAndItsChangesReported)
{
    // The lambda's result is a code. 10 means the watcher did not start and 11 means the ip setup
    // failed. Otherwise each failed check ORs in its own bit (1 to 64), so a nonzero result names
    // every check that failed.
    int lResult = InNamespace([] {
        NetifTestChanges changes;
        OsPlatNetifWatch *pwatch = nullptr;
        if (OsPlatNetifWatchStart(NetifTestChanges::Record, &changes, &pwatch) != 0) {
            return 10;
        }
        int lFailed = 0;
        // The links are created after the watcher starts, so their arrival can be reported to it.
        // On failure the watcher is stopped before returning.
        if (system("ip link add zvt0 type veth peer name zvt1 && ip addr add 198.51.100.1/24 dev zvt0 && "
                   "ip link set zvt0 up && ip link set zvt1 up") != 0) {
            OsPlatNetifWatchStop(pwatch);
            return 11;
        }
        // Change type 1 is the one expected after the links are added.
        lFailed |= changes.WaitFor(1) ? 0 : 1;
        std::vector<OsPlatNetif> anetif;
        lFailed |= OsPlatNetifEnumerate(&anetif) != 0 ? 2 : 0;
        bool blListed = false;
        for (size_t i = 0; i < anetif.size(); ++i) {
            // Each index must be strictly greater than the one before, so both duplicates and
            // out-of-order entries set bit 4.
            lFailed |= i > 0 && anetif[i - 1].u32Index >= anetif[i].u32Index ? 4 : 0;
            if (strcmp(anetif[i].szName, "zvt0") == 0) {
                // Zero-filled, so a zvt0 with no IPv4 address compares as an empty string and
                // fails the check.
                char szAddress[INET_ADDRSTRLEN] = {};
                if (!anetif[i].aaddrIpv4.empty()) {
                    inet_ntop(AF_INET, &anetif[i].aaddrIpv4[0], szAddress, sizeof(szAddress));
                }
                // zvt0 must carry the address just added, report the Ethernet kind and an MTU of
                // 1500, and have a description equal to its name.
                blListed = strcmp(szAddress, "198.51.100.1") == 0 &&
                           anetif[i].u32IfType == OS_PLATNETIF_TYPE_ETHERNET && anetif[i].u32Mtu == 1500 &&
                           strcmp(anetif[i].szDescription, "zvt0") == 0;
            }
            if (strcmp(anetif[i].szName, "lo") == 0) {
                // The namespace's own lo must be loopback and up.
                lFailed |= anetif[i].u32IfType != OS_PLATNETIF_TYPE_LOOPBACK || !anetif[i].blUp ? 8 : 0;
            }
        }
        lFailed |= blListed ? 0 : 16;
        // Without clearing, WaitFor(2) would still scan the types recorded during setup, so any
        // type 2 seen then would satisfy the wait early.
        changes.Clear();
        lFailed |= system("ip link del zvt0") != 0 ? 32 : 0;
        // Change type 2 is the one expected after deletion. Deleting zvt0 takes its peer zvt1 with
        // it.
        lFailed |= changes.WaitFor(2) ? 0 : 64;
        OsPlatNetifWatchStop(pwatch);
        return lFailed;
    });
    // OS_TEST_NETNS_SKIP is the value the helper returns when it cannot give the test a namespace
    // of its own, or when ip is missing. It is kept apart from the lambda's failure bits.
    if (lResult == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of its own, or no ip command, here";
    }
    EXPECT_EQ(lResult, 0);
}
