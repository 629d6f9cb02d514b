// Watcher records with texts from the scanners and the network, turned
// into "<callback>" documents: every document is one whole device element
// in its wrapper, within its buffer, and reads back into the same texts,
// so no value adds or ends an element of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz_services.h"
#include "os_coscfg.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"

namespace {

// Every document must start with kHead followed by the event name, and must end with kTail; the
// device element lies between them.
constexpr char kHead[] = "<callback>\n\t<event>";
constexpr char kTail[] = "\t</device>\r\n\n</callback>";
// Every document must be strictly shorter than this.
constexpr size_t kDocumentMax = 4096 + 64;
// The first input byte, modulo 4, picks one of these wires.
constexpr int32_t kWires[] = {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP};

// Every name has one documentation address, and no run reaches the network.
int MonEventsFuzzResolve(const char *, char *a_szAddress, size_t a_sizetAddress)
{
    // Writes the fixed address, truncated to a_sizetAddress, whatever name is asked for.
    snprintf(a_szAddress, a_sizetAddress, "%s", "192.0.2.1");
    return 0;
}

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// Collects each document the monitor hands to the record callback; it is cleared before each
// input's two events.
std::vector<std::string> s_vszMonEventsDocuments;

int MonEventsFuzzRecord(const char *a_szDocument, void *)
{
    // The text is copied, so it stays readable after the callback returns.
    s_vszMonEventsDocuments.emplace_back(a_szDocument);
    return 0;
}

// The filter admits the maker's scanner on every wire, whatever its serial.
COsMonitor *Start()
{
    // Runs only once, through the static initialiser in the fuzz entry point.
    FuzzServicesStart();
    // The configuration keeps the pointer.
    static const std::string s_szRoot = FuzzSandboxStart() + "/common";
    const std::string &szRoot = s_szRoot;
    // The result of mkdir is not checked, so a directory that already exists is accepted.
    mkdir(szRoot.c_str(), 0700);
    // The object is created with new and not kept here; the code below reaches it only through
    // g_poscfg.
    new COsCfg("fuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, szRoot.c_str());
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, szRoot.c_str());
    setenv("ZVS_FORCEPROBE", "3", 1);
    g_pfnOsUsbResolve = MonEventsFuzzResolve;
    auto *posmonitor = new COsMonitor(OS_MONITORMODE_CLIENT, nullptr, "fuzz", MonEventsFuzzRecord, nullptr, false,
                                      nullptr, 0, false, true);
    std::string szFilter = "<devicelist>";
    for (const char *pszWire : {"usb", "ether", "wifi", "staticip"}) {
        // One device entry per wire, each with the same vendor id, product id, group, type and
        // folder that every input's record is given, so whichever wire is picked has an entry to
        // match.
        szFilter += std::string("<device><group>models</group><devicetype>adf</devicetype><folder>zvs_a</folder>"
                                "<zqscannerservice>true</zqscannerservice><") +
                    pszWire + "><vid>0x4f9</vid><pid>0x60a1</pid></" + pszWire + "></device>";
    }
    Check(posmonitor->FilterAdd((szFilter + "</devicelist>").c_str()));
    return posmonitor;
}

// The next text of the input up to a 0x01 byte, as printable characters:
// the document's reader takes no control characters.
std::string Take(const uint8_t **a_ppu8, const uint8_t *a_pu8End)
{
    std::string sz;
    // Stops at a 0x01 byte or at the end, and maps every byte outside 0x20..0x7e back into that
    // range. For example, 0x0a becomes 0x20 + 10 = '*', and 0xff becomes 0x20 + 255 % 95 = 0x61
    // 'a'.
    for (; *a_ppu8 < a_pu8End && **a_ppu8 != 1; ++*a_ppu8) {
        uint8_t u8 = **a_ppu8;
        sz += static_cast<char>(u8 >= 0x20 && u8 < 0x7f ? u8 : 0x20 + u8 % 0x5f);
    }
    // Consumes the 0x01 separator so the next field starts after it; once the input is used up,
    // every later field comes back empty.
    if (*a_ppu8 < a_pu8End) {
        ++*a_ppu8;
    }
    return sz;
}

// The texts a client reads back out of a document's device element.
void CheckReadsBack(const std::string &a_szDocument, const OsUsbFind &a_osusbfind)
{
    size_t sizetDevice = a_szDocument.find("<device>");
    Check(sizetDevice != std::string::npos);
    // The 12 bytes cut off are "\n</callback>", which leaves the element ending in
    // "\t</device>\r\n".
    std::string szElement = a_szDocument.substr(sizetDevice, a_szDocument.size() - sizetDevice - 12);
    // Searching from offset 1 skips the element's own opening tag, so a second "<device>" means a
    // value added an element of its own.
    Check(szElement.find("<device>", 1) == std::string::npos);
    // Gives the element the same zqscannerservice flag that the filter entries carry, right after
    // its opening tag.
    szElement.insert(strlen("<device>"), "<zqscannerservice>true</zqscannerservice>");
    COsDeviceList osdevicelist;
    Check(osdevicelist.Load(false, ("<devicelist>" + szElement + "</devicelist>").c_str()) == OS_STS_SUCCESS);
    OsUsbFind *posusbfind = osdevicelist.GetFirst("fuzz", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(&osdevicelist);
    // Exactly one device must load from the element.
    Check(posusbfind != nullptr && osdevicelist.GetNext(posusbfind) == nullptr);
    Check(posusbfind->eosusbwire == a_osusbfind.eosusbwire);
    Check(strcmp(posusbfind->szSerialNumber, a_osusbfind.szSerialNumber) == 0);
    Check(strcmp(posusbfind->szMfg, a_osusbfind.szMfg) == 0);
    Check(strcmp(posusbfind->szDeviceFriendlyName, a_osusbfind.szDeviceFriendlyName) == 0);
}

void CheckDocument(const std::string &a_szDocument, const char *a_szEvent, const OsUsbFind &a_osusbfind)
{
    // For "connected" this gives "<callback>\n\t<event>connected</event>\n\t<device>\r\n".
    std::string szHead = std::string(kHead) + a_szEvent + "</event>\n\t<device>\r\n";
    Check(a_szDocument.size() < kDocumentMax);
    Check(a_szDocument.compare(0, szHead.size(), szHead) == 0);
    // The size must be strictly greater than head plus tail, so something lies between them and
    // the two do not overlap.
    Check(a_szDocument.size() > szHead.size() + strlen(kTail));
    Check(a_szDocument.compare(a_szDocument.size() - strlen(kTail), strlen(kTail), kTail) == 0);
    CheckReadsBack(a_szDocument, a_osusbfind);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static COsMonitor *s_posmonitor = Start();
    if (a_sizetData < 1 || a_sizetData > 8192) {
        return 0;
    }
    // Only the texts taken below come from the input; the wire comes from the first byte, and the
    // ids and names are fixed to match the filter.
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(kWires[a_pu8Data[0] % 4]);
    osusbfind.lVid = 0x4f9;
    osusbfind.lPid = 0x60a1;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szFolder, "zvs_a");
    const uint8_t *pu8 = a_pu8Data + 1;
    const uint8_t *pu8End = a_pu8Data + a_sizetData;
    // Each call fills the next field from the next 0x01-separated piece of the input, in the order
    // written below.
    auto take = [&](auto &a_szField) { OsUsbFieldSet(a_szField, Take(&pu8, pu8End).c_str()); };
    take(osusbfind.szSerialNumber);
    take(osusbfind.szMfg);
    take(osusbfind.szMdl);
    take(osusbfind.szDeviceFriendlyName);
    take(osusbfind.szDevicefilename);
    take(osusbfind.szMdnsName);
    take(osusbfind.szIpv4);
    take(osusbfind.szHostName);
    take(osusbfind.szNicFriendlyName);
    take(osusbfind.szIpdns);
    // A USB wire goes through CallbackUsb; the other three wires go through CallbackDns.
    bool blUsb = osusbfind.eosusbwire == OS_USBWIRE_USB;
    s_vszMonEventsDocuments.clear();
    // Event 1 is sent before event 2, which is the order the documents are then checked in, as
    // "connected" and "disconnected".
    for (int32_t lEvent : {1, 2}) {
        osusbfind.lEvent = lEvent;
        if (blUsb) {
            s_posmonitor->CallbackUsb(&osusbfind);
        } else {
            s_posmonitor->CallbackDns(&osusbfind);
        }
    }
    // Either both events produce a document or neither does; exactly one document fails the run.
    Check(s_vszMonEventsDocuments.size() == 0 || s_vszMonEventsDocuments.size() == 2);
    if (s_vszMonEventsDocuments.size() == 2) {
        CheckDocument(s_vszMonEventsDocuments[0], "connected", osusbfind);
        CheckDocument(s_vszMonEventsDocuments[1], "disconnected", osusbfind);
    }
    s_posmonitor->CacheRefresh();
    return 0;
}
