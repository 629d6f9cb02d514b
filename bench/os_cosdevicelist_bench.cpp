// The device list against pugixml on lists of 10,000 and 100,000 USB
// scanners: load the document into records, look up 100 of them, and write
// the list file again. The device list loads through the template dispatch
// (a callback an element); the peer walks pugixml's tree into the same
// fixed-size records itself and writes them with pugixml's writer, so the
// difference is the parser and dispatch against pugixml's parser and walk.
// Both keep their records in memory that earlier runs warmed: the peer
// reuses its vector, as the list's chunks come back from the heap. The
// program refuses to run unless both find the same records, and prints the
// ratio of the two medians (or means) for each size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// The two list sizes; each is a benchmark argument, a key of the document map and part of the
// names that RatioReporter::PrintRatios looks up, so all three stay in step.
constexpr int OS_DEVLISTBENCH_SIZES[] = {10000, 100000};
// Lookups per run; LookupIndex spaces them by a_lDevices / 100 so they reach from the front of the
// list to near its end.
constexpr int OS_DEVLISTBENCH_LOOKUPS = 100;
// Ids stay within 16 bits: a vendor per 0xfff0 products.
constexpr int OS_DEVLISTBENCH_PIDS = 0xfff0;

// Filled in main before any benchmark runs: one generated document per size, so every run of
// either side parses the same text.
std::map<int, std::string> *s_pmapszDocument = nullptr;
// The mkstemp file that both sides overwrite on every run; main removes it when it ends, whether
// the check fails or the benchmarks finish.
std::string *s_pszFile = nullptr;
// The peer's records, kept across runs and reserved for the larger size in main, so that its clear
// and emplace_back reuse memory that is already warm.
std::vector<OsUsbFind> *s_pvosusbfindPeer = nullptr;

// Example: 0xfff0 is 65520, so devices 0 to 65519 get vendor 0x40a and devices 65520 to 99999 get
// 0x40b.
int VidOf(int a_l)
{
    return 0x40a + a_l / OS_DEVLISTBENCH_PIDS;
}

// Example: device 70000 gets 0x10 + 70000 % 65520 = 0x10 + 4480 = 0x1190; the largest pid is 0x10
// + 0xffef = 0xffff.
int PidOf(int a_l)
{
    return 0x10 + a_l % OS_DEVLISTBENCH_PIDS;
}

// Models repeat every 97 devices, but vid, pid and serial together are unique per index, so each
// lookup key matches exactly one device.
std::string MakeDocument(int a_lDevices)
{
    std::string sz = "<devicelist>";
    char szDevice[512];
    for (int l = 0; l < a_lDevices; ++l) {
        snprintf(szDevice, sizeof(szDevice),
                 "<device><group>models</group><devicetype>adf</devicetype><zqscannerservice>true</zqscannerservice>"
                 "<model><![CDATA[Sheetfed %d]]></model>"
                 "<usb><vid>%04x</vid><pid>%04x</pid><serialnumber><![CDATA[SN%08d]]></serialnumber></usb></device>",
                 l % 97, VidOf(l), PidOf(l), l);
        sz += szDevice;
    }
    return sz + "</devicelist>";
}

// Builds the same vid, pid and serial that MakeDocument writes for device a_l, so a lookup of
// index l must find model "Sheetfed l%97".
OsUsbFind KeyOf(int a_l)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = VidOf(a_l);
    osusbfind.lPid = PidOf(a_l);
    snprintf(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "SN%08d", a_l);
    return osusbfind;
}

// Example: at 10000 devices the step is 100, giving indices 7, 107, ..., 9907; at 100000 the last
// is 99 * 1000 + 7 = 99007, still inside the list.
int LookupIndex(int a_lDevices, int a_lLookup)
{
    return a_lLookup * (a_lDevices / OS_DEVLISTBENCH_LOOKUPS) + 7;
}

// Aborts on a failed open or a short write rather than letting a benchmark time a write that did
// not happen.
void WriteFile(const std::string &a_szText)
{
    FILE *pfile = fopen(s_pszFile->c_str(), "wb");
    if (pfile == nullptr || fwrite(a_szText.data(), 1, a_szText.size(), pfile) != a_szText.size()) {
        abort();
    }
    fclose(pfile);
}

// The models of the records found, in lookup order.
std::string DeviceListRun(int a_lDevices)
{
    COsDeviceList osdevicelist;
    // A failed load aborts, so neither the check in main nor a timed run can go on with an empty
    // list.
    if (osdevicelist.Load(false, (*s_pmapszDocument)[a_lDevices].c_str()) != OS_STS_SUCCESS) {
        abort();
    }
    std::string szFound;
    for (int l = 0; l < OS_DEVLISTBENCH_LOOKUPS; ++l) {
        OsUsbFind osusbfindKey = KeyOf(LookupIndex(a_lDevices, l));
        // Unlock follows every FindAndLock, whether or not a record came back.
        OsUsbFind *posusbfind = osdevicelist.FindAndLock(__func__, __FILE__, __LINE__, &osusbfindKey, false, true);
        // A miss leaves "-", which main treats as a failure even when both sides agree.
        szFound += posusbfind != nullptr ? posusbfind->szModelName : "-";
        szFound += ';';
        osdevicelist.Unlock();
    }
    std::string szText;
    // The list is turned into text and written to the file inside the run, so writing is part of
    // the measured time.
    COsDeviceList::CreateDeviceListText(&szText, &osdevicelist, false, nullptr, nullptr, false, false, nullptr, false,
                                        false);
    WriteFile(szText);
    return szFound;
}

// Fills the same fields the list keeps for a record; vid and pid are parsed as hex and masked to
// 16 bits, and the record is marked present.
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

// Ids are written as "0x"-prefixed hex; model and serial go into CDATA nodes, as in the generated
// document.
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

std::string PugixmlRun(int a_lDevices)
{
    pugi::xml_document document;
    if (!document.load_string((*s_pmapszDocument)[a_lDevices].c_str())) {
        abort();
    }
    std::vector<OsUsbFind> &vosusbfind = *s_pvosusbfindPeer;
    // clear keeps the capacity, so after the reserve in main the loop below does not reallocate.
    vosusbfind.clear();
    for (pugi::xml_node node : document.child("devicelist").children("device")) {
        PeerRecord(node, vosusbfind.emplace_back());
    }
    std::string szFound;
    for (int l = 0; l < OS_DEVLISTBENCH_LOOKUPS; ++l) {
        OsUsbFind osusbfindKey = KeyOf(LookupIndex(a_lDevices, l));
        const OsUsbFind *posusbfind = nullptr;
        // A linear scan per key: at 100000 devices a lookup can compare up to 100000 records, 100
        // times per run.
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
    // Collects pugixml's output in a string so the peer writes its file through the same WriteFile
    // as the list.
    struct StringWriter : pugi::xml_writer {
        std::string sz;
        void write(const void *a_pvData, size_t a_sizetSize) override
        {
            sz.append(static_cast<const char *>(a_pvData), a_sizetSize);
        }
    } stringwriter;
    // Indented with tabs and without an XML declaration.
    documentOut.save(stringwriter, "\t", pugi::format_default | pugi::format_no_declaration);
    WriteFile(stringwriter.sz);
    return szFound;
}

void BM_DeviceList(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        benchmark::DoNotOptimize(DeviceListRun(static_cast<int>(a_state.range(0))));
    }
}

void BM_Pugixml(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        benchmark::DoNotOptimize(PugixmlRun(static_cast<int>(a_state.range(0))));
    }
}

// Keeps each run's median (or, without repetitions, its time) and prints
// the device list's time over pugixml's for each size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The first plain iteration run of a name is kept and later ones are ignored; a median of that
    // name replaces it. Without repetitions each size keeps its one time; with repetitions the
    // median wins.
    void ReportRuns(const std::vector<Run> &a_vrun) override
    {
        ConsoleReporter::ReportRuns(a_vrun);
        for (const Run &run : a_vrun) {
            bool blMedian = run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && !m_mapdTime.count(run.run_name.str())) {
                m_mapdTime[run.run_name.str()] = run.GetAdjustedRealTime();
            } else if (blMedian) {
                m_mapdTime[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
    }
    // Sizes where either time is missing, or pugixml's is zero, are skipped instead of printing a
    // meaningless or infinite ratio.
    void PrintRatios() const
    {
        for (int lDevices : OS_DEVLISTBENCH_SIZES) {
            auto itOurs = m_mapdTime.find("BM_DeviceList/" + std::to_string(lDevices));
            auto itPeer = m_mapdTime.find("BM_Pugixml/" + std::to_string(lDevices));
            if (itOurs != m_mapdTime.end() && itPeer != m_mapdTime.end() && itPeer->second > 0) {
                printf("device list / pugixml at %d devices: %.2fx\n", lDevices, itOurs->second / itPeer->second);
            }
        }
    }

private:
    std::map<std::string, double> m_mapdTime;
};

} // namespace

BENCHMARK(BM_DeviceList)->Arg(OS_DEVLISTBENCH_SIZES[0])->Arg(OS_DEVLISTBENCH_SIZES[1])->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml)->Arg(OS_DEVLISTBENCH_SIZES[0])->Arg(OS_DEVLISTBENCH_SIZES[1])->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Created before any device list and kept for the whole program.
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_pmapszDocument = new std::map<int, std::string>();
    s_pvosusbfindPeer = new std::vector<OsUsbFind>();
    // mkstemp creates the file; its descriptor is closed at once because WriteFile reopens the
    // file by name.
    char szFile[] = "/tmp/zvsdevlistbench.XXXXXX";
    int lFd = mkstemp(szFile);
    if (lFd < 0) {
        return 1;
    }
    close(lFd);
    s_pszFile = new std::string(szFile);
    // Each size is generated, then run once by both sides untimed; the results are compared, and
    // the runs warm memory for the timed ones.
    for (int lDevices : OS_DEVLISTBENCH_SIZES) {
        (*s_pmapszDocument)[lDevices] = MakeDocument(lDevices);
        std::string szOurs = DeviceListRun(lDevices);
        std::string szPeer = PugixmlRun(lDevices);
        // Stops before any timing if the two found different models or if either missed a key.
        if (szOurs != szPeer || szOurs.find('-') != std::string::npos) {
            fprintf(stderr, "the two find different records at %d:\n%s\n%s\n", lDevices, szOurs.c_str(),
                    szPeer.c_str());
            remove(szFile);
            return 1;
        }
    }
    // Reserved for the larger size so the peer's vector never grows during a timed run.
    s_pvosusbfindPeer->reserve(OS_DEVLISTBENCH_SIZES[1]);
    benchmark::Initialize(&argc, argv);
    // Passed to the runner so every reported run goes through ReportRuns and the ratios can be
    // printed afterwards.
    RatioReporter ratioreporter;
    benchmark::RunSpecifiedBenchmarks(&ratioreporter);
    ratioreporter.PrintRatios();
    benchmark::Shutdown();
    remove(szFile);
    return 0;
}
