// The device monitor's list of button monitors: walks under its lock,
// deletion only of what is listed, and which entry of a scanner runs the
// reconnection thread.
#include "usb/monitor/os_cosmonitorcachemgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"

namespace {

// Builds the device description that New parses. The wire name appears as an empty element of its
// own, so one helper serves usb, ether, wifi and staticip entries, and pid and serial tell
// scanners apart.
std::string MgrDevice(const std::string &a_szWire, const std::string &a_szPid, const std::string &a_szSerial)
{
    return "<device>\n\t\t<folder>zvs_t7300</folder>\n\t\t<serialnumber>" + a_szSerial + "</serialnumber>\n\t\t<" +
           a_szWire + ">\n\t\t</" + a_szWire + ">\n\t\t<vid>0x04f9</vid>\n\t\t<pid>" + a_szPid +
           "</pid>\n\t</device>\r\n";
}

// One row of a case table, handed to Add as it stands. blStart becomes New's second argument, the
// flag the thread cases turn on and off.
struct MgrAdd {
    const char *pszWire;
    const char *pszPid;
    const char *pszSerial;
    bool blStart;
};

// Threads start with a long first wait, which their stop ends at once, so
// that none gets to an attempt.
class MonitorCacheMgrTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        // Keeps whatever the entries write under the test's own folder.
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        // With this setting at "0" a start flag starts no thread, as NoThreadWithoutTheSetting
        // shows.
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "1");
        SetCfg(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "600000");
    }

    // Returns the manager's pointer to the new entry. The manager keeps it: Delete or the
    // manager's destructor frees it, never the test.
    COsMonitorCache *Add(COsMonitorCacheMgr &a_mgr, const std::string &a_szWire, const std::string &a_szPid = "0x60a1",
                         const std::string &a_szSerial = "SN1", bool a_blStart = false)
    {
        std::string szDevice = MgrDevice(a_szWire, a_szPid, a_szSerial);
        return a_mgr.New(false, a_blStart, szDevice.c_str(), "", "", "", nullptr, nullptr);
    }

    // Adds the entries in table order and returns their pointers in that same order, so a case can
    // compare them with a walk.
    std::vector<COsMonitorCache *> AddAll(COsMonitorCacheMgr &a_mgr, const std::vector<MgrAdd> &a_aadds)
    {
        std::vector<COsMonitorCache *> vpos;
        for (const MgrAdd &add : a_aadds) {
            vpos.push_back(Add(a_mgr, add.pszWire, add.pszPid, add.pszSerial, add.blStart));
        }
        return vpos;
    }

    // Collects the entries in list order while holding the list's lock. Unlock runs even when
    // LockGetFirst returned null; the walk tests show that such an Unlock releases no lock held by
    // another thread.
    static std::vector<COsMonitorCache *> Walk(COsMonitorCacheMgr &a_mgr)
    {
        std::vector<COsMonitorCache *> vpos;
        for (COsMonitorCache *pos = a_mgr.LockGetFirst("test", __FILE__, __LINE__); pos != nullptr;
             pos = a_mgr.GetNext()) {
            vpos.push_back(pos);
        }
        a_mgr.Unlock();
        return vpos;
    }
};

TEST_F(MonitorCacheMgrTest, WalksListedEntriesAndDeletesOnlyThose)
{
    COsMonitorCacheMgr mgr;
    EXPECT_EQ(mgr.LockGetFirst("test", __FILE__, __LINE__), nullptr) << "no list, no lock to release";
    COsMonitorCache *posUsb = Add(mgr, "usb");
    COsMonitorCache *posEther = Add(mgr, "ether");
    ASSERT_NE(posUsb, nullptr);
    ASSERT_NE(posEther, nullptr);
    // The list keeps the order in which entries were added.
    EXPECT_EQ(Walk(mgr), (std::vector<COsMonitorCache *>{posUsb, posEther}));

    COsMonitorCache *posCopy = posUsb;
    // Delete takes the address of the caller's pointer so that it can null it.
    mgr.Delete(&posUsb);
    EXPECT_EQ(posUsb, nullptr) << "the caller's pointer is cleared";
    EXPECT_EQ(Walk(mgr), (std::vector<COsMonitorCache *>{posEther}));
    // A stale pointer, as a second thread's walk may still hold, is not
    // deleted twice.
    mgr.Delete(&posCopy);
    EXPECT_EQ(posCopy, nullptr);
    EXPECT_EQ(Walk(mgr), (std::vector<COsMonitorCache *>{posEther}));

    COsMonitorCache *posNull = nullptr;
    // A null pointer, and a null address, are both accepted and change nothing.
    mgr.Delete(&posNull);
    mgr.Delete(nullptr);
    mgr.Delete(&posEther);
    EXPECT_TRUE(Walk(mgr).empty());
    EXPECT_EQ(mgr.LockGetFirst("test", __FILE__, __LINE__), nullptr) << "an empty list is still locked";
    mgr.Unlock();
    // The destructor deletes what is left.
    Add(mgr, "usb");
    Add(mgr, "wifi");
}

// A walk begun before the first entry made the list took no lock: its end
// leaves alone the lock another thread's walk holds meanwhile, so a third
// thread's walk waits for that one.
TEST_F(MonitorCacheMgrTest, AWalkBegunBeforeTheListReleasesNoOtherLock)
{
    COsMonitorCacheMgr mgr;
    // Taken before any entry exists: it returns null and takes no lock.
    ASSERT_EQ(mgr.LockGetFirst("early", __FILE__, __LINE__), nullptr);
    std::atomic<bool> blHolding{false};
    std::atomic<bool> blRelease{false};
    // The holder adds the first entry, so its walk really locks. It then keeps the lock for at
    // most 500 × 10 ms = 5 s, or until it is released.
    std::thread threadHolder([&] {
        COsMonitorCache *pos = Add(mgr, "usb");
        EXPECT_EQ(mgr.LockGetFirst("holder", __FILE__, __LINE__), pos);
        blHolding = true;
        for (int i = 0; i < 500 && !blRelease.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mgr.Unlock();
    });
    // Waits, for at most 5 s, until the holder has the lock.
    for (int i = 0; i < 500 && !blHolding.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(blHolding.load());
    // Ends the early walk; this must leave the holder's lock in place.
    mgr.Unlock();
    std::atomic<bool> blThirdIn{false};
    std::thread threadThird([&] {
        // Blocks here for as long as the holder keeps the lock.
        mgr.LockGetFirst("third", __FILE__, __LINE__);
        blThirdIn = true;
        mgr.Unlock();
    });
    // 200 ms gives the third thread time to get in, had the lock been freed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(blThirdIn.load()) << "the holder's lock was released under it";
    blRelease = true;
    threadHolder.join();
    threadThird.join();
    // Once the holder unlocks, the third walk gets in.
    EXPECT_TRUE(blThirdIn.load());
}

// Which of the entries left, in list order, ran a thread; each is stopped.
std::vector<bool> MgrThreads(const std::vector<COsMonitorCache *> &a_vpos)
{
    std::vector<bool> ablThreads;
    for (COsMonitorCache *pos : a_vpos) {
        // The result tells whether a thread ran on this entry. The call also stops that thread, so
        // each entry is asked only once.
        ablThreads.push_back(pos->ReconnectionStop());
    }
    return ablThreads;
}

TEST_F(MonitorCacheMgrTest, OneEntryPerScannerRunsTheThreadOnItsLowestWire)
{
    struct Case {
        const char *pszName;
        std::vector<MgrAdd> aadds;
        std::vector<bool> ablThreads;
    };
    // Each row lists the entries (wire, pid, serial, start flag) and, in add order, which of them
    // end up running a thread. For example, in "usb last" the ether entry starts the thread, then
    // the usb entry of the same scanner takes it, giving {false, true}. A different pid is another
    // product and keeps its own thread.
    const Case acases[] = {
        {"usb first", {{"usb", "1", "SN1", true}, {"ether", "1", "SN1", true}}, {true, false}},
        {"usb last", {{"ether", "1", "SN1", true}, {"usb", "1", "SN1", true}}, {false, true}},
        {"two of a model on usb: the newer", {{"usb", "1", "SN1", true}, {"usb", "1", "SN2", true}}, {false, true}},
        {"two of a model on the network", {{"wifi", "1", "SN1", true}, {"ether", "1", "SN2", true}}, {false, true}},
        {"a best replaced in the walk keeps its thread",
         {{"wifi", "1", "SN1", true}, {"ether", "1", "SN1", false}, {"staticip", "1", "SN1", true}},
         {true, true, false}},
        {"without the start flag nothing changes", {{"ether", "1", "SN1", true}, {"usb", "1", "SN1", false}},
         {true, false}},
        {"other products keep theirs", {{"usb", "1", "SN1", true}, {"ether", "2", "SN1", true}}, {true, true}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        // A fresh manager for each case, so no entry or thread carries over.
        COsMonitorCacheMgr mgr;
        std::vector<COsMonitorCache *> vpos = AddAll(mgr, c.aadds);
        // Because the walk order equals the add order, the indexes of ablThreads line up with
        // vpos.
        EXPECT_EQ(Walk(mgr), vpos);
        EXPECT_EQ(MgrThreads(vpos), c.ablThreads);
    }
}

TEST_F(MonitorCacheMgrTest, ThreadPassesOnWhenItsEntryGoes)
{
    struct Case {
        const char *pszName;
        std::vector<MgrAdd> aadds; // the first is deleted
        std::vector<bool> ablThreads;
    };
    // ablThreads covers the entries left after the first one is deleted. For example, in "the
    // lowest wire of the candidates" the usb thread passes to the ether entry among staticip, wifi
    // and ether, giving {false, false, true}. An entry with another serial receives nothing.
    const Case acases[] = {
        {"the same serial on ether", {{"usb", "1", "SN1", true}, {"ether", "1", "SN1", true}}, {true}},
        {"another serial on ether", {{"usb", "1", "SN1", true}, {"ether", "1", "SN2", true}}, {false}},
        {"the lowest wire of the candidates",
         {{"usb", "1", "SN1", true}, {"staticip", "1", "SN1", false}, {"wifi", "1", "SN1", false},
          {"ether", "1", "SN1", false}},
         {false, false, true}},
        {"another scanner on usb of the model", {{"usb", "1", "SN1", true}, {"ether", "1", "SN1", false},
                                                 {"usb", "1", "SN9", false}},
         {false, true}},
        {"an entry without a thread passes nothing on",
         {{"usb", "1", "SN1", false}, {"ether", "1", "SN1", true}, {"wifi", "1", "SN1", false}},
         {true, false}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        COsMonitorCacheMgr mgr;
        std::vector<COsMonitorCache *> vpos = AddAll(mgr, c.aadds);
        // Delete nulls posGone, so the entry's pointer in vpos is removed by hand to keep it
        // matching the list.
        COsMonitorCache *posGone = vpos[0];
        mgr.Delete(&posGone);
        vpos.erase(vpos.begin());
        EXPECT_EQ(MgrThreads(vpos), c.ablThreads);
    }
}

// Two watchers' threads bring the same scanner at once: the list's lock,
// held by a walk meanwhile, lets both in one after the other.
TEST_F(MonitorCacheMgrTest, ArrivalsOnTwoThreadsLeaveOneThread)
{
    // Ten rounds, to give the race more than one chance to show.
    for (int nRound = 0; nRound < 10; ++nRound) {
        SCOPED_TRACE(nRound);
        COsMonitorCacheMgr mgr;
        // An entry without the start flag, so the list exists and LockGetFirst takes a real lock.
        COsMonitorCache *posFirst = Add(mgr, "ether", "1", "SN0", false);
        // While this lock is held, both adding threads wait inside New.
        ASSERT_EQ(mgr.LockGetFirst("test", __FILE__, __LINE__), posFirst);
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread([&, i] { Add(mgr, "usb", "1", "SN" + std::to_string(i + 1), true); });
        }
        // 50 ms gives both threads time to block on the lock before it is released.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mgr.Unlock();
        for (std::thread &thread : threads) {
            thread.join();
        }
        std::vector<bool> ablThreads = MgrThreads(Walk(mgr));
        // Of the two usb entries of one model, exactly one runs the thread.
        EXPECT_EQ(std::count(ablThreads.begin(), ablThreads.end(), true), 1);
    }
}

TEST_F(MonitorCacheMgrTest, NoThreadWithoutTheSetting)
{
    // Turns the setting off, so the start flag alone starts nothing.
    SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
    COsMonitorCacheMgr mgr;
    COsMonitorCache *pos = Add(mgr, "usb", "1", "SN1", true);
    EXPECT_FALSE(pos->ReconnectionStop());
}

} // namespace
