// Device lists shared by threads, as the watchers, the sessions and the
// monitor share them: finds, walks and snapshots while another thread
// sweeps and refills, and one list file rewritten by several threads while
// others read it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os_cosfileops.h"
#include "os_cosmem.h"
#include "os_testdevicelist.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// The sweep thread runs 200 rounds; each writer thread in the file test runs a quarter of that,
// 50.
constexpr int kDevListThreadsRounds = 200;
// Pids 1 to 8: each sweep keeps the even ones and sweeps out the odd ones, which are then added
// back.
constexpr int kDevListThreadsEntries = 8;

using DevListThreadsTest = OsTestListsEnv;

// These records are created with blFound set, so a freshly filled list survives a sweep until its
// flags are cleared; the serial is "S" and the pid, "S3" for pid 3.
OsUsbFind DevListThreadsRecord(int a_lPid)
{
    OsUsbFind o{};
    o.eosusbwire = OS_USBWIRE_USB;
    o.lVid = 0x4b8;
    o.lPid = a_lPid;
    snprintf(o.szSerialNumber, sizeof(o.szSerialNumber), "S%d", a_lPid);
    strcpy(o.szGroup, "models");
    strcpy(o.szDeviceType, "adf");
    o.blPresent = 1;
    o.blFound = 1;
    return o;
}

void DevListThreadsFill(COsDeviceList *a_posdevicelist)
{
    for (int l = 1; l <= kDevListThreadsEntries; ++l) {
        OsUsbFind osusbfind = DevListThreadsRecord(l);
        ASSERT_TRUE(a_posdevicelist->LinkCreate(&osusbfind));
    }
}

} // namespace

// One thread sweeps out the odd entries and adds them back; the others
// find, walk, snapshot and write the list meanwhile, and every entry they
// see is whole.
TEST_F(DevListThreadsTest, FindsAndWalksWhileAnotherThreadSweeps)
{
    COsDeviceList osdevicelist;
    DevListThreadsFill(&osdevicelist);
    std::atomic<bool> blDone{false};
    // Each round clears every found flag, marks the even pids found again under FindAndLock,
    // sweeps out the rest, then links the odd pids again.
    std::thread threadSweep([&] {
        for (int lRound = 0; lRound < kDevListThreadsRounds; ++lRound) {
            osdevicelist.DeviceFoundClearAll();
            for (int l = 2; l <= kDevListThreadsEntries; l += 2) {
                OsUsbFind osusbfindKey = DevListThreadsRecord(l);
                OsUsbFind *posusbfind = osdevicelist.FindAndLock("sweep", __FILE__, __LINE__, &osusbfindKey, true, false);
                if (posusbfind != nullptr) {
                    posusbfind->blFound = 1;
                }
                // Unlock is called whether or not an entry was found, since FindAndLock returns
                // with the list locked either way.
                osdevicelist.Unlock();
            }
            osdevicelist.DeviceFoundRemoveIfNotFound(nullptr, nullptr);
            for (int l = 1; l <= kDevListThreadsEntries; l += 2) {
                OsUsbFind osusbfind = DevListThreadsRecord(l);
                EXPECT_TRUE(osdevicelist.LinkCreate(&osusbfind));
            }
        }
        blDone.store(true);
    });
    // Reader for one pid: pid 3 comes and goes with the sweep while pid 4 is always present; any
    // entry found must carry its key's serial.
    auto fnReader = [&](int a_lPid) {
        while (!blDone.load()) {
            OsUsbFind osusbfindKey = DevListThreadsRecord(a_lPid);
            OsUsbFind *posusbfind = osdevicelist.FindAndLock("find", __FILE__, __LINE__, &osusbfindKey, false, false);
            if (posusbfind != nullptr) {
                EXPECT_STREQ(posusbfind->szSerialNumber, osusbfindKey.szSerialNumber);
            }
            osdevicelist.Unlock();
            // The snapshot can never be null because the even entries are never swept; the reader
            // owns it and deletes it at once.
            COsDeviceList *posdevicelistSnapshot = osdevicelist.GetSnapshot(nullptr);
            ASSERT_NE(posdevicelistSnapshot, nullptr) << "the even entries never leave";
            delete posdevicelistSnapshot;
            std::string szText;
            // The text is built from the live list while the sweep runs, and S2 must be in every
            // one.
            COsDeviceList::CreateDeviceListText(&szText, &osdevicelist, false, nullptr, nullptr, false, false, nullptr,
                                                false, false);
            EXPECT_NE(szText.find("<serialnumber><![CDATA[S2]]></serialnumber>"), std::string::npos);
        }
    };
    std::thread threadOdd(fnReader, 3);
    std::thread threadEven(fnReader, 4);
    threadSweep.join();
    threadOdd.join();
    threadEven.join();
    EXPECT_FALSE(osdevicelist.IsEmpty());
}

// Writers of one name take turns and the file is replaced whole, so every
// read finds one of the lists written, never a mix or half of one.
TEST_F(DevListThreadsTest, ReadersOfAListFileRewrittenByThreadsSeeWholeLists)
{
    // Three one-entry lists with pids 1 to 3; their expected texts are made up front with the last
    // flag set, and the file must always equal one of them byte for byte.
    COsDeviceList aosdevicelist[3];
    std::vector<std::string> vszText(3);
    for (int l = 0; l < 3; ++l) {
        OsUsbFind osusbfind = DevListThreadsRecord(l + 1);
        ASSERT_TRUE(aosdevicelist[l].LinkCreate(&osusbfind));
        COsDeviceList::CreateDeviceListText(&vszText[l], &aosdevicelist[l], false, nullptr, nullptr, false, false,
                                            nullptr, false, true);
    }
    // The file exists before any thread starts, so the first read cannot miss it.
    COsDeviceList::UpdateFile("usb.list", &aosdevicelist[0], nullptr, nullptr, nullptr, false, false, __FILE__,
                              __LINE__);
    std::string szPath = PathOf("common/zqscannerservice/lists/usb.list");
    std::atomic<int> lWriters{3};
    std::vector<std::thread> vthread;
    for (int l = 0; l < 3; ++l) {
        vthread.emplace_back([&, l] {
            // Writer l writes list (l + round) % 3, so the three writers cycle through all three
            // lists at once; writer 1 writes lists 1, 2, 0, 1 in rounds 0 to 3.
            for (int lRound = 0; lRound < kDevListThreadsRounds / 4; ++lRound) {
                COsDeviceList::UpdateFile("usb.list", &aosdevicelist[(l + lRound) % 3], nullptr, nullptr, nullptr,
                                          false, false, __FILE__, __LINE__);
            }
            --lWriters;
        });
    }
    // The reader runs until the last writer has decremented lWriters, each time reading the whole
    // file, checking it against the three texts and parsing it into a list that must not be empty.
    vthread.emplace_back([&] {
        while (lWriters.load() > 0) {
            char *pszText = nullptr;
            size_t sizetBytes = 0;
            ASSERT_EQ(OsFileReadFile(szPath.c_str(), &pszText, 1, 0, &sizetBytes, -1), OS_STS_SUCCESS);
            std::string szText(pszText, sizetBytes);
            OsMemFree(pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            EXPECT_TRUE(szText == vszText[0] || szText == vszText[1] || szText == vszText[2]) << szText;
            COsDeviceList osdevicelistRead;
            EXPECT_EQ(osdevicelistRead.Load(false, szText.c_str()), OS_STS_SUCCESS);
            EXPECT_FALSE(osdevicelistRead.IsEmpty());
        }
    });
    for (std::thread &thread : vthread) {
        thread.join();
    }
}
