// A driver INF as the WIA host meets it: found among the Windows folder's
// "oem*.inf" files by the driver folder it names, then its models added to
// a device list. The document must come out whole: as it was, or with new
// "<device>" elements before its one list end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz_services.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "usb/session/os_cosusbdeviceconfig.h"

namespace {

// The device list ends once, before the dev list; CheckWhole splits the document at that one
// "</devicelist>".
constexpr char kDocument[] =
    "<deviceconfig><devicelist><device><devicefriendlyname><![CDATA[Zorva T7300]]></devicefriendlyname>"
    "<usb><vid>0x04f9</vid><pid>0x60a1</pid></usb></device><device><devicefriendlyname>B</devicefriendlyname>"
    "<usb><pid>0x0142</pid></usb></device></devicelist><devdevicelist><device><vid>0x04f9</vid>"
    "<pid>0x60a1</pid></device></devdevicelist></deviceconfig>";

// Each input is written to this INF path; the library path names the driver folder
// OsUsbFindDriverInf looks for.
std::string s_szInf;
std::string s_szLibrary;

// Runs once, through the static in the entry point; it makes the INF folder so oem1.inf can be
// written, and the configuration it builds is kept for all runs.
void Start()
{
    FuzzServicesStart();
    std::string szRoot = FuzzSandboxStart();
    mkdir((szRoot + "/sysroot/usr/share/inf").c_str(), 0700);
    s_szInf = szRoot + "/sysroot/usr/share/inf/oem1.inf";
    s_szLibrary = szRoot + "/drivers/zvs_t7300/lib/device.so";
    new COsCfg("fuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
}

// With nothing added the result is the document unchanged or empty; with models added, the text
// before "</devicelist>" and the tail from it must match the document, and a "<device>" must stand
// where the old list end stood.
void CheckWhole(const char *a_szResult, bool a_blAdded)
{
    std::string szResult = a_szResult;
    std::string szDocument = kDocument;
    size_t sizetEnd = szDocument.find("</devicelist>");
    if (!a_blAdded) {
        if (szResult != szDocument && !szResult.empty()) {
            abort();
        }
        return;
    }
    size_t sizetTail = szDocument.size() - sizetEnd;
    if (szResult.compare(0, sizetEnd, szDocument, 0, sizetEnd) != 0 ||
        szResult.compare(szResult.size() - sizetTail, sizetTail, szDocument, sizetEnd, sizetTail) != 0 ||
        szResult.compare(sizetEnd, strlen("<device>"), "<device>") != 0) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (Start(), true);
    (void)s_blStarted;
    if (a_sizetData > 131072) {
        return 0;
    }
    std::string szInput(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    if (!FuzzWriteFile(s_szInf.c_str(), szInput)) {
        return 0;
    }
    // Whatever the INF holds, a result must come back under 65536 characters; it is freed at the
    // end.
    char *pszInf = OsUsbFindDriverInf(s_szLibrary.c_str(), nullptr, 0);
    if (pszInf == nullptr || strlen(pszInf) >= 65536) {
        abort();
    }
    std::vector<char> achDocument(kDocument, kDocument + sizeof(kDocument));
    // sizeof counts the terminator; the extra room holds the added entries.
    achDocument.resize(sizeof(kDocument) + OS_USBDEVICECONFIG_INFROOM);
    // The INF text ends at its first zero byte.
    std::string szText = szInput.c_str();
    bool blAdded = OsUsbDeviceConfigAddInf(achDocument.data(), achDocument.size(), szText.c_str());
    CheckWhole(achDocument.data(), blAdded);
    OsMemFree(pszInf, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return 0;
}
