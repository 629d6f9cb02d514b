// The device monitor's handlers of the watchers' reports and the service's
// dispatch: every "<callback>" document is compared whole, with its line
// ends and escaped values.
#include "usb/monitor/os_cosmonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "os_testmonitorrecords.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr int32_t kEventsPidA = 0x60a1;

std::mutex s_mutexEventDocuments;
std::vector<std::string> s_vszEventDocuments;

int MonEventsRecord(const char *a_szDocument, void *)
{
    std::lock_guard<std::mutex> lock(s_mutexEventDocuments);
    s_vszEventDocuments.emplace_back(a_szDocument);
    return 0;
}

std::vector<std::string> TakeDocuments()
{
    std::lock_guard<std::mutex> lock(s_mutexEventDocuments);
    std::vector<std::string> vszDocuments;
    vszDocuments.swap(s_vszEventDocuments);
    return vszDocuments;
}

bool MonEventsNoWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

// The device element of scanner A in the model folder's filter entry,
// around the given wire block.
std::string Element(const std::string &a_szWire, const std::string &a_szBlock)
{
    return "<device>\r\n\t\t<wire>" + a_szWire +
           "</wire>\r\n\t\t<version>1</version>\r\n\t\t<group>models</group>\r\n"
           "\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[T1]]></model>\r\n"
           "\t\t<devicefriendlyname><![CDATA[Desk &amp; &lt;1&gt;]]></devicefriendlyname>\r\n"
           "\t\t<directory><![CDATA[" +
           OsCfgText(OS_CFGTAG_LOGDIRECTORY) + "]]></directory>\r\n\t\t<folder><![CDATA[zvs_a]]></folder>\r\n" +
           a_szBlock + "\t</device>\r\n";
}

std::string Watcher(const char *a_szEvent, const std::string &a_szElement)
{
    return std::string("<callback>\n\t<event>") + a_szEvent + "</event>\n\t" + a_szElement + "\n</callback>";
}

const std::string kUsbBlock = "\t\t<usb>\r\n\t\t\t<vid>0x4f9</vid>\r\n\t\t\t<pid>0x60a1</pid>\r\n"
                              "\t\t\t<mfg><![CDATA[M]]&gt;x]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n"
                              "\t\t\t<serialnumber><![CDATA[SA]]></serialnumber>\r\n"
                              "\t\t\t<devicefilename><![CDATA[usb:001:002]]></devicefilename>\r\n"
                              "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n\t\t</usb>\r\n";

const std::string kEtherBlock = "\t\t<ether>\r\n\t\t\t<vid>0x4f9</vid>\r\n\t\t\t<pid>0x60a1</pid>\r\n"
                                "\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n"
                                "\t\t\t<serialnumber><![CDATA[SA]]></serialnumber>\r\n"
                                "\t\t\t<nicfriendlyname><![CDATA[]]></nicfriendlyname>\r\n\t\t\t<nicguid></nicguid>\r\n"
                                "\t\t\t<ipdns><![CDATA[192.0.2.9]]></ipdns>\r\n"
                                "\t\t\t<ipv4><![CDATA[192.0.2.9]]></ipv4>\r\n"
                                "\t\t\t<mdnsname><![CDATA[a&amp;b._scanner._tcp.local]]></mdnsname>\r\n"
                                "\t\t\t<adapterindex>3</adapterindex>\r\n\t\t\t<lockportin></lockportin>\r\n"
                                "\t\t\t<lockportout></lockportout>\r\n\t\t\t<eventportin></eventportin>\r\n"
                                "\t\t\t<tls>off</tls>\r\n\t\t\t<mdnsneeded>undefined</mdnsneeded>\r\n\t\t</ether>\r\n";

const std::string kFriendly = "<devicefriendlyname>Desk &amp; &lt;1&gt;</devicefriendlyname>";

OsUsbFind UsbReport(int32_t a_lEvent)
{
    OsUsbFind osusbfind = OsTestMonitorReport(OS_USBWIRE_USB, a_lEvent, kEventsPidA, "SA", "usb:001:002");
    OsUsbFieldSet(osusbfind.szMfg, "M]]>x");
    return osusbfind;
}

OsUsbFind EtherReport(int32_t a_lEvent)
{
    OsUsbFind osusbfind = OsTestMonitorReport(OS_USBWIRE_ETHER, a_lEvent, kEventsPidA, "SA");
    osusbfind.lAdapterIndex = 3;
    OsUsbFieldSet(osusbfind.szIpv4, "192.0.2.9");
    OsUsbFieldSet(osusbfind.szMdnsName, "a&b._scanner._tcp.local");
    return osusbfind;
}

class MonEventsTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("system"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zvs_a");
        // Button monitors are made and deleted here; none runs a thread.
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
        std::filesystem::create_directories(PathOf("system"));
        OsUsbSetWait(MonEventsNoWait);
        TakeDocuments();
    }
    void TearDown() override
    {
        unsetenv("ZVS_FORCEPROBE");
        OsUsbSetWait(nullptr);
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    // A client monitor with the recording callback (mode 3) or none.
    std::unique_ptr<COsMonitor> Monitor(const std::string &a_szFilter, int32_t a_eosmonitormode = OS_MONITORMODE_CLIENT)
    {
        auto posmonitor = std::make_unique<COsMonitor>(a_eosmonitormode, nullptr, "events", MonEventsRecord, nullptr,
                                                       false, nullptr, 0, false, true);
        if (!a_szFilter.empty()) {
            EXPECT_TRUE(posmonitor->FilterAdd(a_szFilter.c_str()));
        }
        return posmonitor;
    }

    // The addresses of the button monitors made since the log's byte
    // a_sizetFrom, and whether each was deleted since.
    static std::vector<std::string> ButtonMonitors(size_t a_sizetFrom)
    {
        std::vector<std::string> vszAddress;
        std::string szLog = OsTestLogText().substr(a_sizetFrom);
        const std::regex regexNew("mem>>> addr:(0x[0-9a-f]+) +size: *[0-9]+ +new COsMonitorCache\\b");
        for (std::sregex_iterator it(szLog.begin(), szLog.end(), regexNew), itEnd; it != itEnd; ++it) {
            vszAddress.push_back((*it)[1]);
        }
        return vszAddress;
    }
    static bool Deleted(size_t a_sizetFrom, const std::string &a_szAddress)
    {
        return OsTestLogText().find("mem>>> addr:" + a_szAddress + " delete-object", a_sizetFrom) != std::string::npos;
    }

    static size_t Cached(COsMonitor *a_posmonitor)
    {
        std::unique_ptr<COsDeviceList> posdevicelist(a_posmonitor->MonitorGetSnapshot(false, true, 0));
        size_t sizetCount = 0;
        if (posdevicelist != nullptr) {
            OsUsbFind *posusbfind = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1);
            COsDeviceListLock osdevicelistlock(posdevicelist.get());
            for (; posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
                ++sizetCount;
            }
        }
        return sizetCount;
    }
};

} // namespace

// A USB scanner is announced once per arrival and once per removal; a
// re-arrival and a removal of one never cached send nothing.
TEST_F(MonEventsTest, UsbReportsSendWholeDocuments)
{
    std::unique_ptr<COsMonitor> posmonitor =
        Monitor(OsTestMonitorList(OsTestMonitorDevice("usb", kEventsPidA, "SA", kFriendly)));
    OsUsbFind osusbfind = UsbReport(1);
    COsMonitor::CallbackUsbEntry(&osusbfind, posmonitor.get());
    EXPECT_EQ(TakeDocuments(), std::vector<std::string>{Watcher("connected", Element("usb", kUsbBlock))});
    posmonitor->CallbackUsb(&osusbfind);
    EXPECT_TRUE(TakeDocuments().empty());
    EXPECT_EQ(Cached(posmonitor.get()), 1u);

    osusbfind.lEvent = 2;
    posmonitor->CallbackUsb(&osusbfind);
    EXPECT_EQ(TakeDocuments(), std::vector<std::string>{Watcher("disconnected", Element("usb", kUsbBlock))});
    EXPECT_EQ(Cached(posmonitor.get()), 0u);
    posmonitor->CallbackUsb(&osusbfind);
    EXPECT_TRUE(TakeDocuments().empty());
    COsMonitor::CallbackUsbEntry(&osusbfind, nullptr);
}

// The same for a network scanner; its removal looks for a pnp list of its
// adapter, which the service keeps none of.
TEST_F(MonEventsTest, NetworkReportsSendWholeDocuments)
{
    std::unique_ptr<COsMonitor> posmonitor =
        Monitor(OsTestMonitorList(OsTestMonitorDevice("ether", kEventsPidA, "SA", kFriendly)));
    OsUsbFind osusbfind = EtherReport(1);
    COsMonitor::CallbackDnsEntry(&osusbfind, posmonitor.get());
    posmonitor->CallbackDns(&osusbfind);
    EXPECT_EQ(TakeDocuments(), std::vector<std::string>{Watcher("connected", Element("ether", kEtherBlock))});
    osusbfind.lEvent = 2;
    posmonitor->CallbackDns(&osusbfind);
    posmonitor->CallbackDns(&osusbfind);
    EXPECT_EQ(TakeDocuments(), std::vector<std::string>{Watcher("disconnected", Element("ether", kEtherBlock))});
    EXPECT_EQ(OsTestLogCount("usbpnp>>> Item not found (it's probably a different adapter, which is okay)..."), 1u);
    EXPECT_EQ(Cached(posmonitor.get()), 0u);
}

// Reports the monitor does not serve change nothing and send nothing:
// without a filter, outside it, of another event, a USB scanner whose
// driver says ForceProbe 0 (a network one is still taken), and without a
// client callback nothing is sent though the scanner is cached.
TEST_F(MonEventsTest, ReportsNotServedSendNothing)
{
    const std::string szFilter = OsTestMonitorList(OsTestMonitorDevice("usb", kEventsPidA, "SA", kFriendly) +
                                                   OsTestMonitorDevice("ether", kEventsPidA, "SA", kFriendly));
    struct {
        const char *szName;
        bool blFilter;
        const char *szForceProbe;
        int32_t eosmonitormode;
        OsUsbFind osusbfind;
        size_t sizetDocuments;
        size_t sizetCached;
    } aCases[] = {
        {"no filter, USB", false, nullptr, OS_MONITORMODE_CLIENT, UsbReport(1), 0, 0},
        {"no filter, network", false, nullptr, OS_MONITORMODE_CLIENT, EtherReport(1), 0, 0},
        {"outside the filter", true, nullptr, OS_MONITORMODE_CLIENT,
         OsTestMonitorReport(OS_USBWIRE_USB, 1, kEventsPidA, "SX"), 0, 0},
        {"event 3", true, nullptr, OS_MONITORMODE_CLIENT, UsbReport(3), 0, 0},
        {"ForceProbe 0, USB", true, "0", OS_MONITORMODE_CLIENT, UsbReport(1), 0, 0},
        {"ForceProbe 0, network", true, "0", OS_MONITORMODE_CLIENT, EtherReport(1), 1, 1},
        {"no callback", true, nullptr, OS_MONITORMODE_CLIENTNOLOAD, UsbReport(1), 0, 1},
    };
    for (auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        if (c.szForceProbe != nullptr) {
            setenv("ZVS_FORCEPROBE", c.szForceProbe, 1);
        } else {
            unsetenv("ZVS_FORCEPROBE");
        }
        std::unique_ptr<COsMonitor> posmonitor = Monitor(c.blFilter ? szFilter : "", c.eosmonitormode);
        if (c.osusbfind.eosusbwire == OS_USBWIRE_USB) {
            posmonitor->CallbackUsb(&c.osusbfind);
        } else {
            posmonitor->CallbackDns(&c.osusbfind);
        }
        EXPECT_EQ(TakeDocuments().size(), c.sizetDocuments);
        EXPECT_EQ(Cached(posmonitor.get()), c.sizetCached);
    }
}

// The document holds a whole device element of up to 4,096 bytes beside
// its wrapper; a longer element is not sent cut, and says so.
TEST_F(MonEventsTest, DocumentsHoldAWholeDeviceElementOrNothing)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor(OsTestMonitorList(OsTestMonitorDevice("usb", kEventsPidA, "")));
    // Scanners whose texts are a_lCount escaped characters long in all.
    auto report = [](size_t a_sizetCount, const char *a_szDevicefilename) {
        OsUsbFind osusbfind = OsTestMonitorReport(OS_USBWIRE_USB, 1, kEventsPidA, "", a_szDevicefilename);
        for (char *psz : {osusbfind.szMfg, osusbfind.szMdl, osusbfind.szSerialNumber}) {
            size_t sizetHere = std::min<size_t>(a_sizetCount, 255);
            memset(psz, '&', sizetHere);
            a_sizetCount -= sizetHere;
        }
        return osusbfind;
    };
    auto element = [](const OsUsbFind &a_osusbfind) {
        std::string szText;
        EXPECT_TRUE(COsDeviceList::CreateDeviceListText(&szText, nullptr, true, &a_osusbfind, nullptr, false, false,
                                                        nullptr, false, false));
        return szText;
    };
    size_t sizetCount = 0;
    while (element(report(sizetCount, "usb:001:002")).size() < 4080 && sizetCount < 765) {
        ++sizetCount;
    }
    OsUsbFind osusbfindFits = report(sizetCount, "usb:001:002");
    std::string szElement = element(osusbfindFits);
    ASSERT_LT(szElement.size(), 4096u);
    ASSERT_GE(szElement.size(), 4080u);
    posmonitor->CallbackUsb(&osusbfindFits);
    EXPECT_EQ(TakeDocuments(), std::vector<std::string>{Watcher("connected", szElement)});

    OsUsbFind osusbfindLong = report(765, "usb:001:003");
    ASSERT_GT(element(osusbfindLong).size(), 4096u);
    posmonitor->CallbackUsb(&osusbfindLong);
    EXPECT_TRUE(TakeDocuments().empty());
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> no device text for...04f9/60a1"));
    EXPECT_EQ(Cached(posmonitor.get()), 2u);
}

// The monitoring notice goes out once however many threads race for it,
// with the user's name escaped; without a callback it is only marked sent.
TEST_F(MonEventsTest, TheMonitoringNoticeGoesOutOnceEscaped)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor("");
    posmonitor->MonitorUserChanged("true", "7", "a]]><x>&");
    std::vector<std::thread> vthread;
    for (int i = 0; i < 8; ++i) {
        vthread.emplace_back([&] { EXPECT_EQ(COsMonitor::MonitoringNoticeEntry(posmonitor.get()), 0); });
    }
    for (std::thread &thread : vthread) {
        thread.join();
    }
    EXPECT_EQ(posmonitor->MonitoringNotice(), 0);
    EXPECT_EQ(TakeDocuments(),
              std::vector<std::string>{"<callback><event>monitoring</event><username><![CDATA[a]]&gt;&lt;x&gt;&amp;]]>"
                                       "</username></callback>"});
    const char kSent[] = "event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent...";
    EXPECT_EQ(OsTestLogCount(kSent), 1u);
    EXPECT_EQ(COsMonitor::MonitoringNoticeEntry(nullptr), 0);

    std::unique_ptr<COsMonitor> posmonitorQuiet = Monitor("", OS_MONITORMODE_CLIENTNOLOAD);
    posmonitorQuiet->MonitoringNotice();
    posmonitorQuiet->MonitoringNotice();
    EXPECT_TRUE(TakeDocuments().empty());
    EXPECT_EQ(OsTestLogCount(kSent), 2u);
}

// The service's dispatch reads the event of a document: a connection of a
// driver that says ForceProbe 0 is ignored, a removal no button monitor
// matches deletes nothing, a button is only traced, anything else logged.
TEST_F(MonEventsTest, TheDispatchFollowsTheEvent)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor("");
    setenv("ZVS_FORCEPROBE", "0", 1);
    struct {
        std::string szDocument;
        std::string szLine;
    } aCases[] = {
        {Watcher("connected", Element("usb", kUsbBlock)),
         "usbpnp>>> zqscannerservice is ignoring this scanner: ForceProbe=0 in <zvs_a>"},
        {Watcher("disconnected", Element("usb", kUsbBlock)), "usbpnp>>> EventDisconnect <<callback>"},
        {"<callback>\n\t<event>button</event>\n\t<username><![CDATA[u]]></username>\t<button>2</button>\n</callback>",
         "usbpnp>>> EventButton <<callback>"},
        {"<callback><event>monitoring</event></callback>",
         "usbpnp>>> Urecognized event: <<callback><event>monitoring</event></callback>>"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szLine);
        EXPECT_EQ(COsMonitor::EventDispatchEntry(c.szDocument.c_str(), posmonitor.get()), 0);
        EXPECT_EQ(OsTestLogCount(c.szLine), 1u);
    }
    EXPECT_EQ(COsMonitor::EventDispatchEntry("<callback/>", nullptr), 0);
    EXPECT_TRUE(TakeDocuments().empty());
    // The walk left the button monitors unlocked: the user change walks them.
    posmonitor->MonitorUserChanged("true", "7", "u");
}

// In the service a connected scanner gets its button monitor through the
// service's own dispatch, and loses it with the disconnection; a USB
// scanner outside the filter that the device configuration knows gets one
// straight away, marked on the watcher's record, with no document, and
// loses it at its removal.
TEST_F(MonEventsTest, TheServiceMakesAndEndsButtonMonitors)
{
    OsTestMonitorDriver(PathOf("system/zvs_a"), ZVS_TESTDEVICE,
                        OsTestMonitorDevice("usb", kEventsPidA, "") + OsTestMonitorDevice("usb", 0x60a2, ""));
    std::string szFilter = OsTestMonitorList(OsTestMonitorDevice("usb", kEventsPidA, "SA", kFriendly));
    OsTestWriteFile(PathOf("common/zqscannerservice/filters/zvs_a.filter"), szFilter);
    size_t sizetLog = OsTestLogText().size();
    auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_MONITOR, nullptr, "events", MonEventsRecord,
                                                   nullptr, false, nullptr, 0, false, true);
    ASSERT_TRUE(posmonitor->FilterAdd(szFilter.c_str()));

    OsUsbFind osusbfindServed = UsbReport(1);
    OsUsbFind osusbfindDirect = OsTestMonitorReport(OS_USBWIRE_USB, 1, 0x60a2, "SB", "usb:001:003");
    posmonitor->CallbackUsb(&osusbfindServed);
    posmonitor->CallbackUsb(&osusbfindDirect);
    EXPECT_EQ(osusbfindServed.blDirect, 0);
    EXPECT_EQ(osusbfindDirect.blDirect, 1);
    EXPECT_TRUE(TakeDocuments().empty());
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> DeviceConfig finding=0x"));
    EXPECT_EQ(Cached(posmonitor.get()), 1u);
    std::vector<std::string> vszAddress = ButtonMonitors(sizetLog);
    ASSERT_EQ(vszAddress.size(), 2u);

    size_t sizetRemovals = OsTestLogText().size();
    osusbfindDirect.lEvent = 2;
    posmonitor->CallbackUsb(&osusbfindDirect);
    EXPECT_FALSE(Deleted(sizetRemovals, vszAddress[0]));
    EXPECT_TRUE(Deleted(sizetRemovals, vszAddress[1]));
    osusbfindServed.lEvent = 2;
    posmonitor->CallbackUsb(&osusbfindServed);
    EXPECT_TRUE(Deleted(sizetRemovals, vszAddress[0]));
    EXPECT_EQ(Cached(posmonitor.get()), 0u);
    // Nothing is left to match; the walk leaves the list unlocked.
    posmonitor->CallbackUsb(&osusbfindDirect);
    posmonitor->EventDispatch(Watcher("disconnected", Element("usb", kUsbBlock)).c_str());
    EXPECT_TRUE(TakeDocuments().empty());
}
