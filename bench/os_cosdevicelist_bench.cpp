// The device list against pugixml on a list of 10,000 USB scanners: load
// the document into records, look up 100 of them, and write the list file
// again. The device list loads through the template dispatch (a callback an
// element); the peer walks pugixml's tree into the same fixed-size records
// itself and writes them with pugixml's writer, so the difference is the
// parser and dispatch against pugixml's parser and walk. The program refuses
// to run unless both find the same records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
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

void PeerRecord(pugi::xml_node a_node, OsUsbFind &osusbfind)
{
    pugi::xml_node nodeUsb = a_node.child("usb");
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    OsUsbFieldSet(osusbfind.szGroup, a_node.child_value("group"));
    OsUsbFieldSet(osusbfind.szDeviceType, a_node.child_value("devicetype"));
    OsUsbFieldSet(osusbfind.szModelName, a_node.child_value("model"));
    osusbfind.lVid = static_cast<int32_t>(StrHexToU32(nodeUsb.child_value("vid")) & 0xffff);
    osusbfind.lPid = static_cast<int32_t>(StrHexToU32(nodeUsb.child_value("pid")) & 0xffff);
    OsUsbFieldSet(osusbfind.szSerialNumber, nodeUsb.child_value("serialnumber"));
    osusbfind.blPresent = 1;
}

void PeerAppendRecord(pugi::xml_node a_nodeList, const OsUsbFind &a_osusbfind)
{
    pugi::xml_node nodeDevice = a_nodeList.append_child("device");
    nodeDevice.append_child("group").text() = a_osusbfind.szGroup;
    nodeDevice.append_child("devicetype").text() = a_osusbfind.szDeviceType;
    nodeDevice.append_child("model").append_child(pugi::node_cdata).set_value(a_osusbfind.szModelName);
    pugi::xml_node nodeUsb = nodeDevice.append_child("usb");
    char szId[16];
    snprintf(szId, sizeof(szId), "0x%x", static_cast<unsigned>(a_osusbfind.lVid));
    nodeUsb.append_child("vid").text() = szId;
    snprintf(szId, sizeof(szId), "0x%x", static_cast<unsigned>(a_osusbfind.lPid));
    nodeUsb.append_child("pid").text() = szId;
    nodeUsb.append_child("serialnumber").append_child(pugi::node_cdata).set_value(a_osusbfind.szSerialNumber);
}

std::string PugixmlRun()
{
    pugi::xml_document document;
    if (!document.load_string(s_pszDocument->c_str())) {
        abort();
    }
    std::vector<OsUsbFind> vosusbfind;
    vosusbfind.reserve(OS_DEVLISTBENCH_DEVICES);
    for (pugi::xml_node node : document.child("devicelist").children("device")) {
        PeerRecord(node, vosusbfind.emplace_back());
    }
    std::string szFound;
    for (int l = 0; l < OS_DEVLISTBENCH_LOOKUPS; ++l) {
        OsUsbFind osusbfindKey = KeyOf(LookupIndex(l));
        const OsUsbFind *posusbfind = nullptr;
        for (const OsUsbFind &osusbfind : vosusbfind) {
            if (osusbfind.lVid == osusbfindKey.lVid && osusbfind.lPid == osusbfindKey.lPid &&
                strcmp(osusbfind.szSerialNumber, osusbfindKey.szSerialNumber) == 0) {
                posusbfind = &osusbfind;
                break;
            }
        }
        szFound += posusbfind != nullptr ? posusbfind->szModelName : "-";
        szFound += ';';
    }
    pugi::xml_document documentOut;
    pugi::xml_node nodeList = documentOut.append_child("devicelist");
    for (const OsUsbFind &osusbfind : vosusbfind) {
        PeerAppendRecord(nodeList, osusbfind);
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
