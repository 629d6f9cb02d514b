// What a client monitor reads from the scanner service's list files: a
// pnp.list change text, the records of the model's pnp list, or a line of
// the model's events file. Every document it sends must stay one
// "<callback>" document whatever the files hold; the new list's, whose
// values the device-list writer escapes, and the event lines', whose values
// it escapes itself, must hold no element the input added. Network records
// lose their addresses, so that no request leaves the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fuzz_services.h"
#include "os_coscfg.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"

namespace {

constexpr char kUser[] = "u]]><x>&";
constexpr char kUserXml[] = "<username><![CDATA[u]]&gt;&lt;x&gt;&amp;]]></username>";

enum class Reader { kPnpList, kNewList, kEventLine };
Reader s_reader = Reader::kPnpList;

size_t Count(const std::string &a_szText, const char *a_szPart)
{
    size_t sizetCount = 0;
    for (size_t sizetAt = a_szText.find(a_szPart); sizetAt != std::string::npos;
         sizetAt = a_szText.find(a_szPart, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
}

int Check(const char *a_szCallback, void *)
{
    std::string szDocument = a_szCallback;
    const std::string szEnd = "</callback>";
    if (szDocument.rfind("<callback>", 0) != 0 || szDocument.size() < szEnd.size() ||
        szDocument.compare(szDocument.size() - szEnd.size(), szEnd.size(), szEnd) != 0) {
        abort();
    }
    // An event line names the user itself.
    if (s_reader != Reader::kEventLine && szDocument.find(kUserXml) == std::string::npos) {
        abort();
    }
    if (s_reader == Reader::kNewList && (Count(szDocument, "<callback>") != 1 || Count(szDocument, "<username>") != 1 ||
                                         Count(szDocument, "<device>") != 1 || Count(szDocument, "<event>") != 1)) {
        abort();
    }
    if (s_reader == Reader::kEventLine &&
        (Count(szDocument, "<callback>") != 1 || Count(szDocument, "<event>") != 1 ||
         Count(szDocument, "<username>") != 1 || Count(szDocument, "<source>") > 1 ||
         Count(szDocument, "<button>") > 1 || Count(szDocument, "<owner>") > 1 || Count(szDocument, "<device>") != 0 ||
         Count(szDocument, "<![CDATA[") != Count(szDocument, "]]>"))) {
        abort();
    }
    return 0;
}

void Start()
{
    FuzzServicesStart();
    std::string szRoot = FuzzSandboxStart() + "/common";
    mkdir(szRoot.c_str(), 0700);
    static std::string s_szRoot = szRoot;
    new COsCfg("fuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, s_szRoot.c_str());
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
    // The service lists the model's scanner, so that event lines are read.
    std::string szLists = szRoot + "/zqscannerservice";
    mkdir(szLists.c_str(), 0700);
    szLists += "/lists";
    mkdir(szLists.c_str(), 0700);
    FILE *pfile = fopen((szLists + "/zq1.pnp.list").c_str(), "w");
    if (pfile == nullptr) {
        abort();
    }
    fputs("<devicelist><device><usb><vid>0x4d1</vid><pid>0x2b</pid></usb></device></devicelist>", pfile);
    fclose(pfile);
}

COsMonitor *NewClient()
{
    auto *posmonitor =
        new COsMonitor(OS_MONITORMODE_CLIENT, nullptr, "fuzz", Check, nullptr, false, nullptr, 0, true, false);
    posmonitor->FilterAdd("<devicelist>"
                          "<device><zqscannerservice>true</zqscannerservice><group>models</group>"
                          "<devicetype>adf</devicetype><usb><vid>4d1</vid><pid>2b</pid></usb></device>"
                          "<device><zqscannerservice>true</zqscannerservice><group>models</group>"
                          "<devicetype>adf</devicetype><ether><vid>4d1</vid><pid>2b</pid></ether></device>"
                          "</devicelist>");
    posmonitor->MonitorUserChanged("true", "7", kUser);
    return posmonitor;
}

void PnpListChange(const std::string &a_szText)
{
    s_reader = Reader::kPnpList;
    COsMonitor *posmonitor = NewClient();
    posmonitor->MonitorPnpListChange(a_szText.c_str());
    delete posmonitor;
}

void NewPnpList(const std::string &a_szText)
{
    s_reader = Reader::kNewList;
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, a_szText.c_str()) != OS_STS_SUCCESS) {
        return;
    }
    {
        OsUsbFind *posusbfind = osdevicelist.GetFirst("fuzz", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
            posusbfind->szIpdns[0] = '\0';
            posusbfind->szIpv4[0] = '\0';
        }
    }
    COsMonitor *posmonitor = NewClient();
    posmonitor->MonitorNewPnpListChanges(&osdevicelist);
    delete posmonitor;
}

void EventLine(const std::string &a_szText)
{
    s_reader = Reader::kEventLine;
    COsMonitor *posmonitor = NewClient();
    posmonitor->MonitorNewPnpListRegistercallback(a_szText.c_str());
    delete posmonitor;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (Start(), true);
    (void)s_blStarted;
    return FuzzDispatch(a_pu8Data, a_sizetData, {PnpListChange, NewPnpList, EventLine});
}
