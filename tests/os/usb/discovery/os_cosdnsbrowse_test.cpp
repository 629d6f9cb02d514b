/*
 * Tests the DNS-SD browsing of COsDnsMonitor and its line readers. The parsers
 * OsDnsBrowseReadSemicolon, OsDnsBrowseReadBrowseLine, OsDnsBrowseReadHostPort,
 * OsDnsBrowseReadAddress and OsDnsBrowseReadTxt are fed literal lines. The other tests write small
 * shell scripts and hand them to the monitor as its browse tool. They then run Browse or
 * PopenDataWindows on a thread and collect, through DnsBrowseTestEvents, the OsUsbFind records the
 * monitor reports. The restart pause goes through DnsBrowseTestWait, which records it instead of
 * sleeping, and DnsBrowseStartTest runs MonitorStart inside a network namespace of its own.
 */
#include "usb/discovery/os_cosdnsbrowse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "netif.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// Guards s_alDnsBrowseTestWaits, which the monitor's thread appends to and the tests read after
// stopping the monitor.
std::mutex s_mutexDnsBrowseTestWaits;
std::vector<int32_t> s_alDnsBrowseTestWaits;

// Records the restart pause instead of sleeping it.
bool DnsBrowseTestWait(int32_t a_lMilliseconds, OsPlatEvent *)
{
    std::lock_guard<std::mutex> lock(s_mutexDnsBrowseTestWaits);
    s_alDnsBrowseTestWaits.push_back(a_lMilliseconds);
    return true;
}

// What the parser reported, waited for with a bound.
class DnsBrowseTestEvents {
public:
    // Runs on the monitor's thread. It copies the reported record under the lock, so the test's
    // copy does not depend on the caller's record, then wakes any WaitFor.
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvUser)
    {
        auto *pevents = static_cast<DnsBrowseTestEvents *>(a_pvUser);
        std::lock_guard<std::mutex> lock(pevents->m_mutex);
        pevents->m_vosusbfind.push_back(*a_posusbfind);
        pevents->m_cv.notify_all();
    }
    // The reports once a_sizetCount came within the time.
    bool WaitFor(size_t a_sizetCount, std::vector<OsUsbFind> *a_pvosusbfind, int a_lSeconds = 20)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate form waits until at least a_sizetCount reports have come or the time runs
        // out, and it ignores spurious wakeups; with a_lSeconds 0 it only checks what is already
        // there. The copy is handed back either way, so a failed wait can still be inspected.
        bool blCame = m_cv.wait_for(lock, std::chrono::seconds(a_lSeconds),
                                    [&] { return m_vosusbfind.size() >= a_sizetCount; });
        *a_pvosusbfind = m_vosusbfind;
        return blCame;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<OsUsbFind> m_vosusbfind;
};

// Thread entry: the monitor arrives as the thread's data, Browse runs on this COsThread, and the
// thread exits when Browse returns.
uint32_t DnsBrowseTestBrowseEntry(COsThread *a_posthread)
{
    static_cast<COsDnsMonitor *>(a_posthread->GetData())->Browse(a_posthread);
    a_posthread->Exit();
    return 0;
}

uint32_t DnsBrowseTestWindowsEntry(COsThread *a_posthread)
{
    static_cast<COsDnsMonitor *>(a_posthread->GetData())->PopenDataWindows(a_posthread);
    a_posthread->Exit();
    return 0;
}

// An interface other than loopback, for a second adapter; 0 when none.
uint32_t DnsBrowseTestOtherIndex(std::string *a_pszName)
{
    uint32_t u32Index = 0;
    struct if_nameindex *pifs = if_nameindex();
    // The walk stops at the terminating entry, whose index is 0, or at the first name other than
    // lo; the list is freed after the loop.
    for (struct if_nameindex *p = pifs; p != nullptr && p->if_index != 0 && u32Index == 0; ++p) {
        if (strcmp(p->if_name, "lo") != 0) {
            u32Index = p->if_index;
            *a_pszName = p->if_name;
        }
    }
    if_freenameindex(pifs);
    return u32Index;
}

class DnsBrowseTest : public OsTestDiscoveryEnv {
protected:
    DnsBrowseTest() : OsTestDiscoveryEnv(true) {}

    void SetUp() override
    {
        // The wait hook is installed before any thread starts. The loopback adapter is added after
        // PartsCreate, so that lines naming lo map to adapter m_u32Lo.
        OsTestDiscoveryEnv::SetUp();
        s_alDnsBrowseTestWaits.clear();
        OsDnsSetWait(DnsBrowseTestWait);
        m_u32Lo = if_nametoindex("lo");
        m_posdnsmonitor = std::make_unique<COsDnsMonitor>(nullptr, nullptr);
        m_posdnsmonitor->ServiceAdd("_scanner._tcp");
        m_posdnsmonitor->CallbackSet(DnsBrowseTestEvents::Callback, &m_events);
        ASSERT_TRUE(m_posdnsmonitor->PartsCreate());
        AddAdapter(m_u32Lo);
    }
    void TearDown() override
    {
        // The monitor is reset first, while the environment it was built in is still in place.
        m_posdnsmonitor.reset();
        OsTestDiscoveryEnv::TearDown();
    }

    void AddAdapter(uint32_t a_u32Index)
    {
        // Every added adapter gets wire WIFI, GUID {nic} and MTU 1400, and the arrival test
        // expects these on the reported record.
        OsDnsNic osdnsnic = OsTestLoopbackNic(a_u32Index, OS_USBWIRE_WIFI);
        strcpy(osdnsnic.szGuid, "{nic}");
        osdnsnic.u32Mtu = 1400;
        bool blAdded = false;
        ASSERT_TRUE(m_posdnsmonitor->Nics()->AddAdapter(&osdnsnic, &blAdded));
    }
    // A fake tool: the script's body after the shell line.
    std::string Script(const std::string &a_szName, const std::string &a_szBody)
    {
        std::string szPath = PathOf(a_szName);
        OsTestWriteFile(szPath, "#!/bin/sh\n" + a_szBody);
        // Without the execute bits the monitor could not run the script as its tool.
        chmod(szPath.c_str(), 0755);
        return szPath;
    }
    // Runs Browse on the monitor's own thread, as the monitor does.
    void StartBrowse(const std::string &a_szTool)
    {
        m_posdnsmonitor->DnsSdSet(a_szTool.c_str());
        COsThread *posthread = m_posdnsmonitor->MonitorThread();
        ASSERT_EQ(OS_STS_SUCCESS, posthread->Start("dnsmonitor", DnsBrowseTestBrowseEntry, m_posdnsmonitor.get()));
        // Polls every 10 ms, up to 2000 times or about 20 s, until the monitor says its thread is
        // running.
        for (int l = 0; l < 2000 && !m_posdnsmonitor->IsMonitorRunning(); ++l) {
            usleep(10000);
        }
        ASSERT_TRUE(m_posdnsmonitor->IsMonitorRunning());
    }

    uint32_t m_u32Lo = 0;
    std::unique_ptr<COsDnsMonitor> m_posdnsmonitor;
    DnsBrowseTestEvents m_events;
};

// A complete IPv4 arrival on lo. Its instance name holds the decimal escape for a space, read as
// "My Scanner", and its TXT carries vid, pid, serial and model.
const char *const kDnsBrowseTestArrival =
    "=;lo;IPv4;My\\032Scanner;_scanner._tcp;local;scan.local;127.0.0.9;9100;\"txtvers=1\" \"vid=29\" \"pid=41\" "
    "\"sn=A1\" \"mdl=Model X\"";

} // namespace

TEST_F(DnsBrowseTest, SemicolonLinesReadAsTheirFieldsSay)
{
    struct Case {
        const char *szLine;
        EOSDNSBROWSELINE eline;
        const char *szMdnsName;
        const char *szIpv4;
        const char *szSerialNumber;
    };
    // 300 S's do not fit the serial field; the parser keeps the first 255.
    const std::string szLongSerial(300, 'S');
    const std::string szLongLine = "=;lo;IPv4;a;_scanner._tcp;local;h;127.0.0.9;1;\"sn=" + szLongSerial + "\"";
    const std::string szCutSerial = szLongSerial.substr(0, 255);
    const Case acase[] = {
        {kDnsBrowseTestArrival, OS_DNSBROWSELINE_ARRIVAL, "My Scanner._scanner._tcp.local", "127.0.0.9", "A1"},
        {"=;lo;IPv4;a\\.b\\\\c;_scanner._tcp;local;h;127.0.0.9;1;\"sn=B\"\r\n", OS_DNSBROWSELINE_ARRIVAL,
         "a.b\\c._scanner._tcp.local", "127.0.0.9", "B"},
        {szLongLine.c_str(), OS_DNSBROWSELINE_ARRIVAL, "a._scanner._tcp.local", "127.0.0.9",
         szCutSerial.c_str()},
        {"=;lo;IPv6;a;_scanner._tcp;local;h;fe80::1;1;\"sn=B\"", OS_DNSBROWSELINE_IGNORED, "", "", ""},
        {"=;lo;IPv4;a;_scanner._tcp;local;h;127.0.0.9;1", OS_DNSBROWSELINE_IGNORED, "", "", ""},
        {"+;lo;IPv4;a;_scanner._tcp;local", OS_DNSBROWSELINE_IGNORED, "", "", ""},
        {"-;lo;IPv4;My\\032Scanner;_scanner._tcp;local\n", OS_DNSBROWSELINE_REMOVAL,
         "My Scanner._scanner._tcp.local", "", ""},
        {"-;lo;IPv4;a;_scanner._tcp", OS_DNSBROWSELINE_IGNORED, "", "", ""},
        {"=;lo;IPv4;a\\9;_scanner._tcp;local;h;127.0.0.9;1;\"sn=B\"", OS_DNSBROWSELINE_IGNORED, "", "", ""},
        {"=;lo;IPv4;a\\000b;_scanner._tcp;local;h;127.0.0.9;1;\"sn=B\"", OS_DNSBROWSELINE_IGNORED, "", "", ""},
        {"=;lo;IPv4;a;_scanner._tcp;local;h;127.0.0.9;1;\"xsn=B\" SN=C", OS_DNSBROWSELINE_ARRIVAL,
         "a._scanner._tcp.local", "127.0.0.9", ""},
        {"=", OS_DNSBROWSELINE_IGNORED, "", "", ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szLine);
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        char szInterface[64] = "";
        EXPECT_EQ(c.eline, OsDnsBrowseReadSemicolon(c.szLine, &osusbfind, szInterface, sizeof(szInterface)));
        if (c.eline == OS_DNSBROWSELINE_IGNORED) {
            continue;
        }
        EXPECT_STREQ("lo", szInterface);
        EXPECT_STREQ(c.szMdnsName, osusbfind.szMdnsName);
        EXPECT_STREQ(c.szIpv4, osusbfind.szIpv4);
        EXPECT_STREQ(c.szSerialNumber, osusbfind.szSerialNumber);
    }
}

// Instance and host names become children's arguments: one that reads as
// an option is refused, also when it arrives escaped.
TEST_F(DnsBrowseTest, NameStartingWithADashIsRefusedAndLogged)
{
    // The second line writes the dash as a decimal escape; both lines log -rf, so the check runs
    // on the unescaped name.
    for (const char *szLine : {"=;lo;IPv4;-rf;_scanner._tcp;local;h;127.0.0.9;1;\"sn=B\"",
                               "=;lo;IPv4;\\045rf;_scanner._tcp;local;h;127.0.0.9;1;\"sn=B\""}) {
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        char szInterface[64] = "";
        EXPECT_EQ(OS_DNSBROWSELINE_IGNORED, OsDnsBrowseReadSemicolon(szLine, &osusbfind, szInterface, 64));
    }
    EXPECT_EQ(2u, OsTestLogCount("usbpnp>>> name refused, it would read as an option: -rf"));
}

// Host, address and port become a child's argument and the list files'
// values: each must be what its field names, or the line is refused.
TEST_F(DnsBrowseTest, SemicolonHostAddressAndPortAreChecked)
{
    struct Case {
        const char *szHost;
        const char *szAddress;
        const char *szPort;
        const char *szRefused;
        const char *szPortOut;
    };
    const std::string szLongLabel(64, 'h');
    // A port keeps its value without leading zeros, so 00080 gives 80, while 0, 65536, signs,
    // spaces, trailing letters and an empty port are refused. Host labels may not start or end
    // with a dash, be empty, hold a slash or reach 64 characters. Addresses need four dotted parts
    // without leading zeros.
    const Case acase[] = {
        {"scan-1.local", "127.0.0.9", "65535", nullptr, "65535"},
        {"h", "10.0.0.1", "00080", nullptr, "80"},
        {"--exec=/bin/sh", "127.0.0.9", "9100", "host name", nullptr},
        {"-h.local", "127.0.0.9", "9100", "host name", nullptr},
        {"h-.local", "127.0.0.9", "9100", "host name", nullptr},
        {"a..local", "127.0.0.9", "9100", "host name", nullptr},
        {"", "127.0.0.9", "9100", "host name", nullptr},
        {"h/x", "127.0.0.9", "9100", "host name", nullptr},
        {szLongLabel.c_str(), "127.0.0.9", "9100", "host name", nullptr},
        {"h", "-127.0.0.9", "9100", "address", nullptr},
        {"h", "127.0.0.09", "9100", "address", nullptr},
        {"h", "127.1", "9100", "address", nullptr},
        {"h", "127.0.0.9", "-1", "port", nullptr},
        {"h", "127.0.0.9", "0", "port", nullptr},
        {"h", "127.0.0.9", "65536", "port", nullptr},
        {"h", "127.0.0.9", "9100x", "port", nullptr},
        {"h", "127.0.0.9", " 9100", "port", nullptr},
        {"h", "127.0.0.9", "", "port", nullptr},
    };
    for (const Case &c : acase) {
        std::string szLine = std::string("=;lo;IPv4;a;_scanner._tcp;local;") + c.szHost + ";" + c.szAddress + ";" +
                             c.szPort + ";\"sn=B\"";
        SCOPED_TRACE(szLine);
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        char szInterface[64] = "";
        std::string szLog = std::string("usbpnp>>> browse line refused, bad ") + (c.szRefused ? c.szRefused : "");
        // Counting matching log lines before the call makes each refused row prove that it added
        // exactly one line.
        size_t sizetBefore = OsTestLogCount(szLog);
        EOSDNSBROWSELINE eline = OsDnsBrowseReadSemicolon(szLine.c_str(), &osusbfind, szInterface, 64);
        if (c.szRefused != nullptr) {
            EXPECT_EQ(OS_DNSBROWSELINE_IGNORED, eline);
            EXPECT_EQ(sizetBefore + 1, OsTestLogCount(szLog));
            continue;
        }
        EXPECT_EQ(OS_DNSBROWSELINE_ARRIVAL, eline);
        EXPECT_STREQ(c.szHost, osusbfind.szHostName);
        EXPECT_STREQ(c.szAddress, osusbfind.szIpv4);
        EXPECT_STREQ(c.szPortOut, osusbfind.szLockPortOut);
    }
}

TEST_F(DnsBrowseTest, BrowseChildReportsArrivalsDuplicatesAndRemovals)
{
    std::string szOther;
    // When the host has a second interface it becomes an adapter too, so the same scanner arrives
    // twice and three reports are expected instead of two.
    uint32_t u32Other = DnsBrowseTestOtherIndex(&szOther);
    if (u32Other != 0) {
        AddAdapter(u32Other);
    }
    std::string szArrival = kDnsBrowseTestArrival;
    // substr(4) drops "=;lo" and keeps ";IPv4;...", so this copy of the arrival names the other
    // interface.
    std::string szOtherArrival = u32Other != 0 ? "=;" + szOther + szArrival.substr(4) : std::string();
    // The removal names the adapter listed second, so it must not take the
    // first adapter's entry of the same scanner.
    std::string szRemoved = u32Other != 0 ? szOther : std::string("lo");
    uint32_t u32Removed = u32Other != 0 ? u32Other : m_u32Lo;
    // In order, the script prints a + line and an IPv6 line, neither of which is reported. It then
    // prints the arrival twice, where the duplicate gives no second report, then the arrival on
    // the other adapter if there is one, and finally the removal.
    std::string szLines = "+;lo;IPv4;My\\032Scanner;_scanner._tcp;local\n"
                          "=;lo;IPv6;My\\032Scanner;_scanner._tcp;local;scan.local;fe80::9;9100;\"sn=A1\"\n" +
                          szArrival + "\n" + szArrival + "\n" + szOtherArrival + "\n" +
                          "-;" + szRemoved + ";IPv4;My\\032Scanner;_scanner._tcp;local\n";
    // exec sleep 30 keeps the child alive after its output, so the monitor sees no end of the tool
    // during the test.
    StartBrowse(Script("browse", "cat <<'EOF'\n" + szLines + "EOF\nexec sleep 30\n"));
    size_t sizetExpected = u32Other != 0 ? 3 : 2;
    std::vector<OsUsbFind> vosusbfind;
    ASSERT_TRUE(m_events.WaitFor(sizetExpected, &vosusbfind));
    // Taken before stopping: with two adapters only the lo entry is left after the removal, while
    // with one adapter the cache is empty and the snapshot is null.
    std::unique_ptr<COsDeviceList> posdevicelistLeft(m_posdnsmonitor->CacheGetSnapshot());
    m_posdnsmonitor->MonitorStop();
    ASSERT_EQ(sizetExpected, vosusbfind.size());
    if (u32Other != 0) {
        ASSERT_NE(nullptr, posdevicelistLeft);
        OsUsbFind *p = posdevicelistLeft->GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(posdevicelistLeft.get());
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(m_u32Lo, p->lAdapterIndex);
        EXPECT_EQ(nullptr, posdevicelistLeft->GetNext(p));
    } else {
        EXPECT_EQ(nullptr, posdevicelistLeft);
    }

    const OsUsbFind &arrival = vosusbfind[0];
    EXPECT_EQ(1, arrival.lEvent);
    EXPECT_EQ(m_u32Lo, arrival.lAdapterIndex);
    EXPECT_EQ(OS_USBWIRE_WIFI, arrival.eosusbwire);
    EXPECT_STREQ("{nic}", arrival.szNicGuid);
    EXPECT_EQ(1400u, arrival.lMtu);
    EXPECT_EQ(120000u, arrival.lTtl);
    EXPECT_EQ(1, arrival.blPresent);
    EXPECT_EQ(1, arrival.blFound);
    EXPECT_STREQ("My Scanner._scanner._tcp.local", arrival.szMdnsName);
    EXPECT_STREQ("_scanner._tcp.local", arrival.szService);
    EXPECT_STREQ("scan.local", arrival.szHostName);
    EXPECT_STREQ("127.0.0.9", arrival.szIpv4);
    EXPECT_STREQ("127.0.0.9", arrival.szAddress);
    EXPECT_EQ(9, arrival.u8Ipv4[3]);
    EXPECT_STREQ("9100", arrival.szLockPortOut);
    // The TXT vid and pid are read as hex: 29 gives 0x29 and 41 gives 0x41.
    EXPECT_EQ(0x29, arrival.lVid);
    EXPECT_EQ(0x41, arrival.lPid);
    EXPECT_STREQ("A1", arrival.szSerialNumber);
    EXPECT_STREQ("A1", arrival.szUsbSerialNumber);
    EXPECT_STREQ("Model X", arrival.szMdl);
    if (u32Other != 0) {
        EXPECT_EQ(1, vosusbfind[1].lEvent);
        EXPECT_EQ(u32Other, vosusbfind[1].lAdapterIndex);
    }
    const OsUsbFind &removal = vosusbfind.back();
    EXPECT_EQ(2, removal.lEvent);
    EXPECT_EQ(0u, removal.lTtl);
    EXPECT_EQ(u32Removed, removal.lAdapterIndex);
}

TEST_F(DnsBrowseTest, RemovalOfAnUnknownScannerStillWritesNetList)
{
    // The removal names a scanner that never arrived, so no callback comes, yet net.list is
    // written; the loop polls for it for up to about 20 s.
    StartBrowse(Script("browse", "echo '-;lo;IPv4;Nobody;_scanner._tcp;local'\nexec sleep 30\n"));
    for (int l = 0; l < 2000 && !OsTestExists(OsTestListPath("net.list")); ++l) {
        usleep(10000);
    }
    m_posdnsmonitor->MonitorStop();
    EXPECT_TRUE(OsTestExists(OsTestListPath("net.list")));
    std::vector<OsUsbFind> vosusbfind;
    // A zero-second wait only checks that no report was made.
    EXPECT_FALSE(m_events.WaitFor(1, &vosusbfind, 0));
}

// The child that ends is started again after its pause, and goes on.
TEST_F(DnsBrowseTest, BrowseChildThatEndsIsRestartedAfterASecond)
{
    std::string szCount = PathOf("runs");
    // The script adds a line to the runs file each time it starts. The first run then exits at
    // once, and the second prints an arrival and sleeps. A single recorded pause of 1000 ms means
    // exactly one restart, with that pause.
    StartBrowse(Script("browse", "echo x >> '" + szCount +
                                     "'\n"
                                     "if [ $(wc -l < '" +
                                     szCount +
                                     "') -ge 2 ]; then\n"
                                     "  echo '=;lo;IPv4;Again;_scanner._tcp;local;h;127.0.0.9;1;\"sn=2\"'\n"
                                     "  exec sleep 30\nfi\n"));
    std::vector<OsUsbFind> vosusbfind;
    ASSERT_TRUE(m_events.WaitFor(1, &vosusbfind));
    m_posdnsmonitor->MonitorStop();
    EXPECT_STREQ("Again._scanner._tcp.local", vosusbfind[0].szMdnsName);
    std::lock_guard<std::mutex> lock(s_mutexDnsBrowseTestWaits);
    EXPECT_EQ(std::vector<int32_t>{1000}, s_alDnsBrowseTestWaits);
}

// An over-long line is dropped and the child read on: restarting it would
// meet the same line again, and the scanners after it never.
TEST_F(DnsBrowseTest, OverLongLineIsDroppedAndTheLinesAfterItRead)
{
    // printf pads 7 to 2000 digits and adds a newline, which makes the 2001-byte line the log
    // names.
    StartBrowse(Script("browse", "printf '%02000d\\n' 7\n"
                                 "echo '=;lo;IPv4;After;_scanner._tcp;local;h;127.0.0.9;1;\"sn=3\"'\n"
                                 "exec sleep 30\n"));
    std::vector<OsUsbFind> vosusbfind;
    ASSERT_TRUE(m_events.WaitFor(1, &vosusbfind));
    m_posdnsmonitor->MonitorStop();
    EXPECT_STREQ("After._scanner._tcp.local", vosusbfind[0].szMdnsName);
    EXPECT_EQ(1u, OsTestLogCount("usbpnp>>> browse line of 2001 bytes dropped"));
    std::lock_guard<std::mutex> lock(s_mutexDnsBrowseTestWaits);
    EXPECT_TRUE(s_alDnsBrowseTestWaits.empty()) << "the child was restarted";
}

TEST_F(DnsBrowseTest, ToolThatCannotStartEndsBrowsingWithOneLine)
{
    // No file exists at this path, so the spawn fails: the browsing thread ends by itself within
    // 20 s, no line reader is left, and Spawn failed is logged once.
    StartBrowse(PathOf("missing-tool"));
    EXPECT_EQ(OS_STS_SUCCESS, m_posdnsmonitor->MonitorThread()->ThreadWait(20000));
    EXPECT_EQ(nullptr, m_posdnsmonitor->BrowseLines());
    m_posdnsmonitor->MonitorStop();
    EXPECT_EQ(1u, OsTestLogCount("Spawn failed..."));
}

// The stop interrupts the pending read, waits for the browsing thread and
// only then drops the child and its object.
TEST_F(DnsBrowseTest, StopEndsAPendingRead)
{
    StartBrowse(Script("browse", "exec sleep 30\n"));
    // MonitorStop runs on its own thread so that a stop which never returns shows up as a 20 s
    // timeout. The child only sleeps, so the read is still pending when the stop comes.
    auto future = std::async(std::launch::async, [&] { m_posdnsmonitor->MonitorStop(); });
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(nullptr, m_posdnsmonitor->BrowseSpawn());
    EXPECT_EQ(nullptr, m_posdnsmonitor->BrowseLines());
}

TEST_F(DnsBrowseTest, FixedColumnLinesReadAsTheirColumnsSay)
{
    int32_t lIndex = 0;
    char szInstance[OS_DNSBROWSE_NAMESIZE];
    // From an Add line the index comes from the fourth column, 11, and the instance name is what
    // follows the service column, without the CR LF; a line with too few columns gives -1 and an
    // empty name.
    OsDnsBrowseReadBrowseLine("12:00:00.000  Add        2  11 local.  _scanner._tcp.  My Scanner\r\n", &lIndex,
                              szInstance, sizeof(szInstance));
    EXPECT_EQ(11, lIndex);
    EXPECT_STREQ("My Scanner", szInstance);
    OsDnsBrowseReadBrowseLine("12:00:00.000  Add 2", &lIndex, szInstance, sizeof(szInstance));
    EXPECT_EQ(-1, lIndex);
    EXPECT_STREQ("", szInstance);

    const char *szFull = "My Scanner._scanner._tcp.local";
    struct Case {
        const char *szLine;
        bool blCounts;
        const char *szHost;
        const char *szPort;
    };
    // Host and port come from after "can be reached at", with the trailing dots dropped, two in
    // the first row and one in the second. A line for the right name and interface that has no
    // address still counts but fills nothing, while interface 12 or another instance's name does
    // not count.
    const Case acaseHost[] = {
        {"12:00:00.000  My Scanner._scanner._tcp.local. can be reached at scan.local..:9100 (interface 11)", true,
         "scan.local", "9100"},
        {"12:00:00.000  My Scanner._scanner._tcp.local. can be reached at scan.local.:631 (interface 11)", true,
         "scan.local", "631"},
        {"12:00:00.000  My Scanner._scanner._tcp.local. without an address (interface 11)", true, "", ""},
        {"12:00:00.000  My Scanner._scanner._tcp.local. at scan.local.:9100 (interface 12)", false, "", ""},
        {"12:00:00.000  Other._scanner._tcp.local. at My Scanner.:9100 (interface 11)", false, "", ""},
    };
    for (const Case &c : acaseHost) {
        SCOPED_TRACE(c.szLine);
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        EXPECT_EQ(c.blCounts, OsDnsBrowseReadHostPort(c.szLine, "My Scanner", szFull, 11, &osusbfind));
        EXPECT_STREQ(c.szHost, osusbfind.szHostName);
        EXPECT_STREQ(c.szPort, osusbfind.szLockPortOut);
    }

    // An Add line on interface 11 gives the address in its last column; another interface, or an
    // Rmv line, does not count.
    const Case acaseAddress[] = {
        {"12:00:00.000  Add     2 11 scan.local.                      1   1 192.0.2.7\r\n", true, "192.0.2.7", ""},
        {"12:00:00.000  Add     2 12 scan.local.                      1   1 192.0.2.7", false, "", ""},
        {"12:00:00.000  Rmv     2 11 scan.local.                      1   1 192.0.2.7", false, "", ""},
    };
    for (const Case &c : acaseAddress) {
        SCOPED_TRACE(c.szLine);
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        EXPECT_EQ(c.blCounts, OsDnsBrowseReadAddress(c.szLine, "scan.local", 11, &osusbfind));
        EXPECT_STREQ(c.szHost, osusbfind.szIpv4);
    }
}

TEST_F(DnsBrowseTest, TxtBytesWalkToTheZeroLengthOrTheEnd)
{
    // One long TXT string written out as hex pairs; the only value expected from it is the 141 L's
    // as the serial.
    std::string szLongSerial(141, 'L');
    std::string szLongHex = "90 73 6E 3D";
    for (char ch : szLongSerial) {
        char szByte[4];
        snprintf(szByte, sizeof(szByte), " %02X", static_cast<unsigned char>(ch));
        szLongHex += szByte;
    }
    struct Case {
        std::string szBytes;
        int32_t lVid;
        int32_t lPid;
        std::string szSerialNumber;
    };
    // Each TXT string is a length byte followed by that many bytes. In row one a zero length ends
    // the walk, so nothing after it is read. A length larger than the bytes that follow gives no
    // values. The double space in the last row stops the reading after its first string, unlike
    // the otherwise equal second row.
    const Case acase[] = {
        {"07 76 69 64 3D 31 32 33 00 05 70 69 64 3D 37", 0x123, 0, ""},
        {"07 56 49 44 3D 31 32 33 05 70 69 64 3D 37", 0x123, 7, ""},
        {szLongHex, 0, 0, szLongSerial},
        {"20 76 69 64 3D", 0, 0, ""},
        {"07 76 69 64 3D 31 32 33  05 70 69 64 3D 37", 0x123, 0, ""},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szBytes);
        std::string szLine = "12:00:00.000  Add     2 11 My Scanner._scanner._tcp.local. 16   1 bytes: " + c.szBytes;
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        EXPECT_TRUE(OsDnsBrowseReadTxt(szLine.c_str(), "My Scanner._scanner._tcp.local", 11, &osusbfind));
        EXPECT_EQ(c.lVid, osusbfind.lVid);
        EXPECT_EQ(c.lPid, osusbfind.lPid);
        EXPECT_EQ(c.szSerialNumber, osusbfind.szSerialNumber);
    }
    // More bytes than the buffer holds are read up to its end only.
    std::string szMany = "12:00:00.000  Add     2 11 My Scanner._scanner._tcp.local. 16   1 bytes: ";
    // 3000 pairs are more than the byte buffer holds, and the read still counts the line; the line
    // after has no bytes field and does not count.
    for (int l = 0; l < 3000; ++l) {
        szMany += "01 ";
    }
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    EXPECT_TRUE(OsDnsBrowseReadTxt(szMany.c_str(), "My Scanner._scanner._tcp.local", 11, &osusbfind));
    EXPECT_FALSE(OsDnsBrowseReadTxt("12:00:00.000  Add     2 11 My Scanner._scanner._tcp.local. 16   1",
                                    "My Scanner._scanner._tcp.local", 11, &osusbfind));
}

// The fixed-column parser asks the tool three questions per arrival; a
// silent lookup ends at its first quiet 100 ms, a chatty one after 50 lines.
TEST_F(DnsBrowseTest, FixedColumnLookupsBuildTheRecord)
{
    struct Case {
        const char *szName;
        const char *szHostAnswer;
        const char *szAddressAnswer;
        const char *szHost;
        const char *szIpv4;
    };
    // answers: both lookups reply. silent: the address query never replies, so only the host is
    // filled. chatty: 60 unrelated lines come before the host line, more than the 50 allowed, so
    // the host stays empty and the address query goes out as a bare -Q.
    const Case acase[] = {
        {"answers", "echo \"12:00:00.000  My Scanner._scanner._tcp.local. can be reached at scan.local.:9100 "
                    "(interface $IDX)\"",
         "echo \"12:00:00.000  Add     2 $IDX scan.local.   1   1 127.0.0.9\"", "scan.local", "127.0.0.9"},
        {"silent", "echo \"12:00:00.000  My Scanner._scanner._tcp.local. can be reached at scan.local.:9100 "
                   "(interface $IDX)\"",
         "exec sleep 30", "scan.local", ""},
        {"chatty", "i=0; while [ $i -lt 60 ]; do echo unrelated; i=$((i+1)); done; echo \"12:00:00.000  My "
                   "Scanner._scanner._tcp.local. can be reached at scan.local.:9100 (interface $IDX)\"; exec sleep 30",
         "exit 0", "", ""},
    };
    std::string szIndex = std::to_string(m_u32Lo);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szName);
        DnsBrowseTestEvents events;
        m_posdnsmonitor->CallbackSet(DnsBrowseTestEvents::Callback, &events);
        std::string szArgs = PathOf(std::string("args-") + c.szName);
        // The script appends its arguments to a file and answers by its first and third arguments:
        // an -L lookup gets the host answer, -Q ... A gets the address answer, and -Q ... TXT gets
        // a TXT line. $IDX holds the loopback index so the interface matches.
        std::string szTool = Script(std::string("tool-") + c.szName,
                                    "IDX=" + szIndex + "\necho \"$@\" >> '" + szArgs +
                                        "'\n"
                                        "case \"$1 $3\" in\n"
                                        "'-L _scanner._tcp') " +
                                        c.szHostAnswer + " ;;\n'-Q A') " + c.szAddressAnswer +
                                        " ;;\n"
                                        "'-Q TXT') echo \"12:00:00.000  Add     2 $IDX My "
                                        "Scanner._scanner._tcp.local. 16 1 bytes: 07 76 69 64 3D 31 32 33 00\" ;;\n"
                                        "esac\n");
        m_posdnsmonitor->DnsSdSet(szTool.c_str());
        // The line buffer is created before the thread starts and filled here by hand with one Add
        // and one Rmv line; SetEvent(1) wakes the thread to read them.
        ASSERT_TRUE(m_posdnsmonitor->BrowseLinesCreate());
        auto posthread = std::make_unique<COsThread>();
        ASSERT_EQ(OS_STS_SUCCESS, posthread->Start("popendata", DnsBrowseTestWindowsEntry, m_posdnsmonitor.get()));
        char szLine[OS_DNSBROWSE_LINESIZE] = {};
        snprintf(szLine, sizeof(szLine), "12:00:00.000  Add        2  %u local.  _scanner._tcp.  My Scanner\n",
                 m_u32Lo);
        m_posdnsmonitor->BrowseLines()->Add(szLine);
        snprintf(szLine, sizeof(szLine), "12:00:00.000  Rmv        2  %u local.  _scanner._tcp.  My Scanner\n",
                 m_u32Lo);
        m_posdnsmonitor->BrowseLines()->Add(szLine);
        posthread->SetEvent(1);
        std::vector<OsUsbFind> vosusbfind;
        bool blCame = events.WaitFor(2, &vosusbfind);
        posthread.reset();
        m_posdnsmonitor->BrowseLinesDelete();
        ASSERT_TRUE(blCame);
        EXPECT_EQ(1, vosusbfind[0].lEvent);
        EXPECT_STREQ("My Scanner._scanner._tcp.local", vosusbfind[0].szMdnsName);
        EXPECT_STREQ(c.szHost, vosusbfind[0].szHostName);
        EXPECT_STREQ(c.szIpv4, vosusbfind[0].szIpv4);
        EXPECT_EQ(0x123, vosusbfind[0].lVid);
        EXPECT_EQ(2, vosusbfind[1].lEvent);
        // The calls expected, in order: the instance lookup, then the address query for the host
        // found, or a bare -Q when none was, then the TXT query.
        std::string szExpected = std::string("-L My Scanner _scanner._tcp\n") +
                                 (c.szHost[0] != '\0' ? "-Q scan.local A\n" : "-Q\n") +
                                 "-Q My Scanner._scanner._tcp.local TXT\n";
        EXPECT_EQ(szExpected, OsTestReadFile(szArgs));
    }
}

// Item 262 sends the monitor's thread to the browse tool. One namespace
// per test: the child re-runs the test and makes the first call's part.
class DnsBrowseStartTest : public DnsBrowseTest {
protected:
    void ExpectStart(const std::string &a_szTool, bool a_blStarts)
    {
        // The lambda's answer is its exit code: 1 when MonitorStart fails, 2 when reports do not
        // match a_blStarts, 3 when the count of Spawn failed lines is wrong, and
        // OS_TEST_NETNS_SKIP when no network namespace could be made.
        int lResult = InNamespace([&] {
            std::string szUse = "1";
            g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSEDNSSD, szUse.c_str());
            OsDnsBrowseSetProgram(a_szTool.c_str());
            DnsBrowseTestEvents events;
            COsDnsMonitor osdnsmonitor(nullptr, nullptr);
            // The program is set only around the constructor; clearing it before MonitorStart
            // shows that the monitor keeps what it took when it was built.
            OsDnsBrowseSetProgram(nullptr);
            if (!osdnsmonitor.MonitorStart("_scanner._tcp", DnsBrowseTestEvents::Callback, &events)) {
                return 1;
            }
            std::vector<OsUsbFind> vosusbfind;
            // When no start is expected, a zero-second wait checks only that no report came.
            bool blCame = events.WaitFor(1, &vosusbfind, a_blStarts ? 20 : 0);
            osdnsmonitor.MonitorStop();
            OsPlatNetifSetSysfsRoot(nullptr);
            if (blCame != a_blStarts) {
                return 2;
            }
            return OsTestLogCount("Spawn failed...") == (a_blStarts ? 0u : 1u) ? 0 : 3;
        });
        if (lResult == OS_TEST_NETNS_SKIP) {
            GTEST_SKIP() << "no network namespace of its own here";
        }
        EXPECT_EQ(0, lResult);
    }
};

// A tool that cannot start ends browsing with one line, and MonitorStart
// still answers true.
TEST_F(DnsBrowseStartTest, ToolThatCannotStartStillStartsTheMonitor)
{
    ExpectStart(PathOf("missing-tool"), false);
}

TEST_F(DnsBrowseStartTest, WorkingToolReportsWhatItSees)
{
    ExpectStart(Script("browse", "echo '=;lo;IPv4;Net;_scanner._tcp;local;h;127.0.0.9;1;\"sn=N\"'\nexec sleep 30\n"),
                true);
}
