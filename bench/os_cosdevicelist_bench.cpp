// The device list against pugixml on a list of 10,000 USB scanners: load
// the document into records, look up 100 of them, and
// write the list file again. The device list loads through the template
// dispatch (a callback an element); the peer walks pugixml's tree into the
// same records itself. Both write their text to a file. The program
// refuses to run unless both find the same records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

constexpr int OS_DEVLISTBENCH_DEVICES = 10000;
constexpr int OS_DEVLISTBENCH_LOOKUPS = 100;

std::string *s_pszDocument = nullptr;
std::string *s_pszFile = nullptr;

std::string MakeDocument()
{
    std::string sz = "<devicelist>";
    char szDevice[512];
    for (int l = 0; l < OS_DEVLISTBENCH_DEVICES; ++l) {
        snprintf(szDevice, sizeof(szDevice),
                 "<device><group>models</group><devicetype>adf</devicetype><zqscannerservice>true</zqscannerservice>"
                 "<model><![CDATA[Sheetfed %d]]></model>"
                 "<usb><vid>%04x</vid><pid>%04x</pid><serialnumber><![CDATA[SN%08d]]></serialnumber></usb></device>",
                 l % 97, 0x40a + l % 3, 0x1000 + l, l);
        sz += szDevice;
    }
    return sz + "</devicelist>";
}

// The same fields the device list's records keep, for the peer.
struct PeerDevice {
    std::string szGroup;
    std::string szDeviceType;
    std::string szModel;
    int32_t lVid;
    int32_t lPid;
    std::string szSerialNumber;
};

OsUsbFind KeyOf(int a_l)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x40a + a_l % 3;
    osusbfind.lPid = 0x1000 + a_l;
    snprintf(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "SN%08d", a_l);
    return osusbfind;
}

int LookupIndex(int a_lLookup)
{
    return a_lLookup * (OS_DEVLISTBENCH_DEVICES / OS_DEVLISTBENCH_LOOKUPS) + 7;
}

void WriteFile(const std::string &a_szText)
{
    FILE *pfile = fopen(s_pszFile->c_str(), "wb");
    if (pfile == nullptr || fwrite(a_szText.data(), 1, a_szText.size(), pfile) != a_szText.size()) {
        abort();
    }
    fclose(pfile);
}

// The models of the records found, in lookup order.
std::string DeviceListRun()
{
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, s_pszDocument->c_str()) != OS_STS_SUCCESS) {
        abort();
    }
    std::string szFound;
    for (int l = 0; l < OS_DEVLISTBENCH_LOOKUPS; ++l) {
        OsUsbFind osusbfindKey = KeyOf(LookupIndex(l));
        OsUsbFind *posusbfind = osdevicelist.FindAndLock(__func__, __FILE__, __LINE__, &osusbfindKey, false, true);
        szFound += posusbfind != nullptr ? posusbfind->szModelName : "-";
        szFound += ';';
        osdevicelist.Unlock();
    }
    std::string szText;
    COsDeviceList::CreateDeviceListText(&szText, &osdevicelist, false, nullptr, nullptr, false, false, nullptr, false,
                                        false);
    WriteFile(szText);
    return szFound;
}

std::string PugixmlRun()
{
    pugi::xml_document document;
    if (!document.load_string(s_pszDocument->c_str())) {
        abort();
    }
    std::vector<PeerDevice> vDevices;
    vDevices.reserve(OS_DEVLISTBENCH_DEVICES);
    for (pugi::xml_node node : document.child("devicelist").children("device")) {
        pugi::xml_node nodeUsb = node.child("usb");
        vDevices.push_back({node.child_value("group"), node.child_value("devicetype"), node.child_value("model"),
                            static_cast<int32_t>(strtol(nodeUsb.child_value("vid"), nullptr, 16)),
                            static_cast<int32_t>(strtol(nodeUsb.child_value("pid"), nullptr, 16)),
                            nodeUsb.child_value("serialnumber")});
    }
    std::string szFound;
    for (int l = 0; l < OS_DEVLISTBENCH_LOOKUPS; ++l) {
        OsUsbFind osusbfindKey = KeyOf(LookupIndex(l));
        const PeerDevice *ppeerdevice = nullptr;
        for (const PeerDevice &peerdevice : vDevices) {
            if (peerdevice.lVid == osusbfindKey.lVid && peerdevice.lPid == osusbfindKey.lPid) {
                ppeerdevice = &peerdevice;
                break;
            }
        }
        szFound += ppeerdevice != nullptr ? ppeerdevice->szModel : "-";
        szFound += ';';
    }
    pugi::xml_document documentOut;
    pugi::xml_node nodeList = documentOut.append_child("devicelist");
    for (const PeerDevice &peerdevice : vDevices) {
        pugi::xml_node nodeDevice = nodeList.append_child("device");
        nodeDevice.append_child("group").text() = peerdevice.szGroup.c_str();
        nodeDevice.append_child("devicetype").text() = peerdevice.szDeviceType.c_str();
        nodeDevice.append_child("model").append_child(pugi::node_cdata).set_value(peerdevice.szModel.c_str());
        pugi::xml_node nodeUsb = nodeDevice.append_child("usb");
        char szId[16];
        snprintf(szId, sizeof(szId), "%04x", static_cast<unsigned>(peerdevice.lVid));
        nodeUsb.append_child("vid").text() = szId;
        snprintf(szId, sizeof(szId), "%04x", static_cast<unsigned>(peerdevice.lPid));
        nodeUsb.append_child("pid").text() = szId;
        nodeUsb.append_child("serialnumber").append_child(pugi::node_cdata).set_value(peerdevice.szSerialNumber.c_str());
    }
    struct StringWriter : pugi::xml_writer {
        std::string sz;
        void write(const void *a_pvData, size_t a_sizetSize) override
        {
            sz.append(static_cast<const char *>(a_pvData), a_sizetSize);
        }
    } stringwriter;
    documentOut.save(stringwriter, "\t", pugi::format_default | pugi::format_no_declaration);
    WriteFile(stringwriter.sz);
    return szFound;
}

void BM_DeviceList(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        benchmark::DoNotOptimize(DeviceListRun());
    }
}

void BM_Pugixml(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        benchmark::DoNotOptimize(PugixmlRun());
    }
}

} // namespace

BENCHMARK(BM_DeviceList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_pszDocument = new std::string(MakeDocument());
    char szFile[] = "/tmp/zvsdevlistbench.XXXXXX";
    int lFd = mkstemp(szFile);
    if (lFd < 0) {
        return 1;
    }
    s_pszFile = new std::string(szFile);
    std::string szOurs = DeviceListRun();
    std::string szPeer = PugixmlRun();
    if (szOurs != szPeer || szOurs.find('-') != std::string::npos) {
        fprintf(stderr, "the two find different records:\n%s\n%s\n", szOurs.c_str(), szPeer.c_str());
        remove(szFile);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(szFile);
    return 0;
}
