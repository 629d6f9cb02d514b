// The device-list documents: the reader bound through the template
// dispatch, and the writer. The exported callbacks live in this file with
// LoadDeviceConfig, so that linking the loader links every one of them.
#include "os_cosdevicelist.h"

#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <list>
#include <string>

#include "dnsquery.h"
#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbnet.h"

// The host-name hook starts at the resolver from the session code; it is read with load() at each
// use, so a test can swap in a fake while other threads write lists.
std::atomic<PFNOSUSBRESOLVEHOSTNAME> g_pfnOsUsbResolveHostName{OsUsbResolveHostNameFound};
// The name resolver used whenever a caller passes a null PFNOSUSBRESOLVE, both by the reader's
// static-IP handling and by the writer through Resolve.
std::atomic<PFNOSUSBRESOLVE> g_pfnOsUsbResolve{OsUsbDnsResolve};

namespace {

// The marker a library's configuration must contain to be read at all. The search is a plain
// substring match, so the element must appear exactly like this, with no spaces or other case. The
// non-pnp lists the writer produces carry the same element, so such a list can be read back
// through LoadDeviceConfig.
constexpr char kUsesService[] = "<zqscannerservice>true</zqscannerservice>";
// A device library's configuration is a few KiB; anything far larger is damage.
constexpr uint32_t kDeviceConfigMax = 0x100000;

// The library's configuration cut to its "devdevicelist" content, or empty.
std::string ReadDeviceConfig(const char *a_szPath)
{
    // The resource is opened, sized and closed here; an open that fails or a null path returns the
    // empty text before Close is reached.
    COsResource osresource;
    if (a_szPath == nullptr || osresource.Open(a_szPath, "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA) != OS_STS_SUCCESS) {
        return "";
    }
    // The size is checked before the data is touched: for example, a 0x100001-byte resource is
    // rejected and the function returns "" after closing the resource.
    uint32_t u32Size = osresource.GetSize();
    std::string szText;
    if (u32Size <= kDeviceConfigMax && osresource.GetData() != nullptr) {
        // The cut keeps only the bytes up to the first zero and, when present, the inner content
        // of "devdevicelist", so callers get plain element text.
        szText = OsUsbDeviceConfigCut(static_cast<const char *>(osresource.GetData()), u32Size);
    }
    osresource.Close();
    return szText;
}

// "<driver folder>/lib/device.so".
void DeviceLibraryPath(char *a_szPath, size_t a_sizetPath, const char *a_szFolder)
{
    // The folder is copied first and then extended piece by piece, so a folder "/opt/drv/m1"
    // becomes "/opt/drv/m1/lib/device" plus whatever suffix OsFilePathAddDll adds.
    SStrCpy(a_szPath, a_sizetPath, a_szFolder);
    PathAppend(a_szPath, a_sizetPath, "lib");
    PathAppend(a_szPath, a_sizetPath, "device");
    OsFilePathAddDll(a_szPath, a_sizetPath);
}

// Every callback receives the list registered under "this" by LoadDeviceConfig as pvObject; this
// returns that list's single working record, which all field callbacks of one "device" fill in
// turn.
OsUsbFind *Working(OsXmlCallback *a_posxmlcallback)
{
    return &static_cast<COsDeviceList *>(a_posxmlcallback->pvObject)->m_osusbfind;
}

// Elements without text can reach the callbacks with null data; mapping it to "" lets strcmp, atoi
// and the table lookups run unchanged and makes such elements act like empty ones.
const char *Data(OsXmlCallback *a_posxmlcallback)
{
    return a_posxmlcallback->szData != nullptr ? a_posxmlcallback->szData : "";
}

// Unescaped first, then cut to the field's width: never emptied.
template <size_t N>
EOSSTS SetText(char (&a_szField)[N], OsXmlCallback *a_posxmlcallback)
{
    // The whole field is zeroed before unescaping, so a shorter value never leaves the tail of an
    // earlier one and the result is terminated even when the unescaped text is cut at N.
    memset(a_szField, 0, N);
    OsXmlValueUnescape(a_szField, N, Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

// Maps a text to its 1-based position in the table, 0 when it is absent: with {"off", "on",
// "try"}, "on" gives 2 and "maybe" gives 0. Callers rely on 0 meaning "not given".
int32_t FromTable(const char *a_szValue, const char *const *a_aszValues, int32_t a_lCount)
{
    for (int32_t l = 0; l < a_lCount; ++l) {
        if (strcmp(a_szValue, a_aszValues[l]) == 0) {
            return l + 1;
        }
    }
    return 0;
}

// Entering a usb, ether, wifi or staticip block records the wire; ExitDevicelistDevice drops any
// record whose wire stayed 0, so a "device" needs one of these blocks to be kept.
EOSSTS SetWire(OsXmlCallback *a_posxmlcallback, EOSUSBWIRE a_eosusbwire)
{
    Working(a_posxmlcallback)->eosusbwire = a_eosusbwire;
    return OS_STS_SUCCESS;
}

// Picks the caller's resolver, else the global default, and returns its status unchanged: 0 with
// the address text, non-zero otherwise.
int Resolve(PFNOSUSBRESOLVE a_pfnresolve, const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    PFNOSUSBRESOLVE pfnresolve = a_pfnresolve != nullptr ? a_pfnresolve : g_pfnOsUsbResolve.load();
    return pfnresolve(a_szName, a_szAddress, a_sizetAddress);
}

// The dispatch template: each element names the callback the reader runs when the document enters
// or leaves the same element. Child elements of the four wire blocks carry per-wire names (for
// example EnterDevicelistDeviceEtherVid), which the export list below maps onto shared handlers.
// Elements of a document that the template does not name trigger no callback here, so unknown
// elements are ignored rather than failing the load.
const char s_szDevicelistTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n"
    "\t<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n"
    "\t\t<pnp enter='this.EnterDevicelistDevicePnp'></pnp>\n"
    "\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"
    "\t\t<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n"
    "\t\t<model enter='this.EnterDevicelistDeviceModel'></model>\n"
    "\t\t<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n"
    "\t\t<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n"
    "\t\t<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n"
    "\t\t<minimumserialnumber enter='this.EnterDevicelistDeviceMinimumserialnumber'></minimumserialnumber>\n"
    "\t\t<maximumserialnumber enter='this.EnterDevicelistDeviceMaximumserialnumber'></maximumserialnumber>\n"
    "\t\t<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n"
    "\t\t<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n"
    "\t\t<simdefault enter='this.EnterDevicelistDeviceSimdefault'></simdefault>\n"
    "\t\t<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n"
    "\t\t\t<serialnumber enter='this.EnterDevicelistDeviceUsbSerialnumber'></serialnumber>\n"
    "\t\t\t<devicefilename enter='this.EnterDevicelistDeviceUsbDevicefilename'></devicefilename>\n"
    "\t\t\t<speed enter='this.EnterDevicelistDeviceUsbSpeed'></speed>\n"
    "\t\t</usb>\n"
    "\t\t<ether enter='this.EnterDevicelistDeviceEther' exit='this.ExitDevicelistDeviceEther'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceEtherVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceEtherPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceEtherMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceEtherMdl'></mdl>\n"
    "\t\t\t<serialnumber enter='this.EnterDevicelistDeviceEtherSerialnumber'></serialnumber>\n"
    "\t\t\t<nicfriendlyname enter='this.EnterDevicelistDeviceEtherNicfriendlyname'></nicfriendlyname>\n"
    "\t\t\t<nicguid enter='this.EnterDevicelistDeviceEtherNicguid'></nicguid>\n"
    "\t\t\t<ipv4 enter='this.EnterDevicelistDeviceEtherIpv4'></ipv4>\n"
    "\t\t\t<mdnsname enter='this.EnterDevicelistDeviceEtherMdnsname'></mdnsname>\n"
    "\t\t\t<adapterindex enter='this.EnterDevicelistDeviceEtherAdapterindex'></adapterindex>\n"
    "\t\t\t<lockportout enter='this.EnterDevicelistDeviceEtherLockportout'></lockportout>\n"
    "\t\t\t<lockportin enter='this.EnterDevicelistDeviceEtherLockportin'></lockportin>\n"
    "\t\t\t<eventportin enter='this.EnterDevicelistDeviceEtherEventportin'></eventportin>\n"
    "\t\t\t<tls enter='this.EnterDevicelistDeviceEtherTls'></tls>\n"
    "\t\t\t<mdnsneeded enter='this.EnterDevicelistDeviceEtherMdnsneeded'></mdnsneeded>\n"
    "\t\t</ether>\n"
    "\t\t<wifi enter='this.EnterDevicelistDeviceWifi' exit='this.ExitDevicelistDeviceWifi'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceWifiVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceWifiPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceWifiMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceWifiMdl'></mdl>\n"
    "\t\t\t<serialnumber enter='this.EnterDevicelistDeviceWifiSerialnumber'></serialnumber>\n"
    "\t\t\t<nicfriendlyname enter='this.EnterDevicelistDeviceWifiNicfriendlyname'></nicfriendlyname>\n"
    "\t\t\t<nicguid enter='this.EnterDevicelistDeviceWifiNicguid'></nicguid>\n"
    "\t\t\t<ssidname enter='this.EnterDevicelistDeviceWifiSsidname'></ssidname>\n"
    "\t\t\t<ssidnamehex enter='this.EnterDevicelistDeviceWifiSsidnamehex'></ssidnamehex>\n"
    "\t\t\t<ssidadhoc enter='this.EnterDevicelistDeviceWifiSsidadhoc'></ssidadhoc>\n"
    "\t\t\t<ipv4 enter='this.EnterDevicelistDeviceWifiIpv4'></ipv4>\n"
    "\t\t\t<mdnsname enter='this.EnterDevicelistDeviceWifiMdnsname'></mdnsname>\n"
    "\t\t\t<adapterindex enter='this.EnterDevicelistDeviceWifiAdapterindex'></adapterindex>\n"
    "\t\t\t<lockportout enter='this.EnterDevicelistDeviceWifiLockportout'></lockportout>\n"
    "\t\t\t<lockportin enter='this.EnterDevicelistDeviceWifiLockportin'></lockportin>\n"
    "\t\t\t<eventportin enter='this.EnterDevicelistDeviceWifiEventportin'></eventportin>\n"
    "\t\t\t<tls enter='this.EnterDevicelistDeviceWifiTls'></tls>\n"
    "\t\t\t<mdnsneeded enter='this.EnterDevicelistDeviceWifiMdnsneeded'></mdnsneeded>\n"
    "\t\t</wifi>\n"
    "\t\t<staticip enter='this.EnterDevicelistDeviceStaticip' exit='this.ExitDevicelistDeviceStaticip'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceStaticipVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceStaticipPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceStaticipMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceStaticipMdl'></mdl>\n"
    "\t\t\t<serialnumber enter='this.EnterDevicelistDeviceStaticipSerialnumber'></serialnumber>\n"
    "\t\t\t<hostname enter='this.EnterDevicelistDeviceStaticipHostname'></hostname>\n"
    "\t\t\t<ipdns enter='this.EnterDevicelistDeviceStaticipIpdns'></ipdns>\n"
    "\t\t\t<ipv4 enter='this.EnterDevicelistDeviceStaticipIpv4'></ipv4>\n"
    "\t\t\t<lockportout enter='this.EnterDevicelistDeviceStaticipLockportout'></lockportout>\n"
    "\t\t\t<lockportin enter='this.EnterDevicelistDeviceStaticipLockportin'></lockportin>\n"
    "\t\t\t<eventportin enter='this.EnterDevicelistDeviceStaticipEventportin'></eventportin>\n"
    "\t\t\t<tls enter='this.EnterDevicelistDeviceStaticipTls'></tls>\n"
    "\t\t</staticip>\n"
    "\t</device>\n"
    "</devicelist>\n";

} // namespace

// Binds the template's names to members. An EXPORT_AS entry runs the member given last under the
// name given first, so the vid, pid, mfg, mdl, serial, ipv4, port and tls elements of all wire
// blocks share one handler each, and the exit of the list and of every wire block runs
// EnterDevicelist, which does nothing.
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelist)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDevice)
OS_XML_CALLBACK_EXPORT(COsDeviceList, ExitDevicelistDevice)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceUsb)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceEther)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceWifi)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceStaticip)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, ExitDevicelist, EnterDevicelist)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, ExitDevicelistDeviceUsb, EnterDevicelist)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, ExitDevicelistDeviceEther, EnterDevicelist)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, ExitDevicelistDeviceWifi, EnterDevicelist)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, ExitDevicelistDeviceStaticip, EnterDevicelist)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDevicePnp)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceGroup)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceDevicetype)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceModel)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceDevicefriendlyname)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceFlatbedintegrated)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceFolder)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceMinimumserialnumber)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceMaximumserialnumber)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceDevicefilename)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceMdnsname)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceSimdefault)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceUsbVid, EnterDevicelistDeviceVid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceUsbPid, EnterDevicelistDevicePid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceUsbMfg, EnterDevicelistDeviceMfg)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceUsbMdl, EnterDevicelistDeviceMdl)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceUsbSerialnumber, EnterDevicelistDeviceSerialnumber)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceUsbDevicefilename, EnterDevicelistDeviceDevicefilename)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceUsbSpeed)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherVid, EnterDevicelistDeviceVid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherPid, EnterDevicelistDevicePid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherMfg, EnterDevicelistDeviceMfg)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherMdl, EnterDevicelistDeviceMdl)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherSerialnumber, EnterDevicelistDeviceSerialnumber)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherNicfriendlyname, EnterDevicelistDeviceNicfriendlyname)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherNicguid, EnterDevicelistDeviceNicguid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherIpv4, EnterDevicelistDeviceIpv4)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherMdnsname, EnterDevicelistDeviceMdnsname)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherAdapterindex, EnterDevicelistDeviceAdapterindex)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherLockportout, EnterDevicelistDeviceLockportout)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherLockportin, EnterDevicelistDeviceLockportin)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherEventportin, EnterDevicelistDeviceEventportin)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherTls, EnterDevicelistDeviceTls)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceEtherMdnsneeded, EnterDevicelistDeviceMdnsneeded)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiVid, EnterDevicelistDeviceVid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiPid, EnterDevicelistDevicePid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiMfg, EnterDevicelistDeviceMfg)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiMdl, EnterDevicelistDeviceMdl)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiSerialnumber, EnterDevicelistDeviceSerialnumber)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiNicfriendlyname, EnterDevicelistDeviceNicfriendlyname)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiNicguid, EnterDevicelistDeviceNicguid)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceWifiSsidname)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceWifiSsidnamehex)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceWifiSsidadhoc)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiIpv4, EnterDevicelistDeviceIpv4)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiMdnsname, EnterDevicelistDeviceMdnsname)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiAdapterindex, EnterDevicelistDeviceAdapterindex)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiLockportout, EnterDevicelistDeviceLockportout)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiLockportin, EnterDevicelistDeviceLockportin)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiEventportin, EnterDevicelistDeviceEventportin)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiTls, EnterDevicelistDeviceTls)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceWifiMdnsneeded, EnterDevicelistDeviceMdnsneeded)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipVid, EnterDevicelistDeviceVid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipPid, EnterDevicelistDevicePid)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipMfg, EnterDevicelistDeviceMfg)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipMdl, EnterDevicelistDeviceMdl)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipSerialnumber, EnterDevicelistDeviceSerialnumber)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceStaticipHostname)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceStaticipIpdns)
OS_XML_CALLBACK_EXPORT(COsDeviceList, EnterDevicelistDeviceStaticipIpv4)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipLockportout, EnterDevicelistDeviceLockportout)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipLockportin, EnterDevicelistDeviceLockportin)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipEventportin, EnterDevicelistDeviceEventportin)
OS_XML_CALLBACK_EXPORT_AS(COsDeviceList, EnterDevicelistDeviceStaticipTls, EnterDevicelistDeviceTls)

EOSSTS COsDeviceList::EnterDevicelist(OsXmlCallback *)
{
    // Also serves as the exit of the list and of each wire block through the export aliases, so it
    // must stay free of side effects.
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    // Each "device" starts from an all-zero record, so fields absent from this element are empty
    // or 0 rather than left over from the previous device.
    memset(Working(a_posxmlcallback), 0, sizeof(OsUsbFind));
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::ExitDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    auto *posdevicelist = static_cast<COsDeviceList *>(a_posxmlcallback->pvObject);
    OsUsbFind *posusbfind = &posdevicelist->m_osusbfind;
    // A record is kept only with a wire block, a group and a device type. The group and
    // device-type callbacks leave their field empty on an unknown value, so a device with, say,
    // group "printers" is dropped here without a further message.
    if (posusbfind->eosusbwire == 0 || posusbfind->szGroup[0] == '\0' || posusbfind->szDeviceType[0] == '\0') {
        return OS_STS_SUCCESS;
    }
    // Marks the record as present; the writer's Skipped leaves out every record without this mark.
    posusbfind->blPresent = 1;
    // When both SSID forms were given, the hex form wins and the name is rebuilt from it;
    // otherwise the name fills the SSID structure. Both calls happen after all children were read,
    // so element order inside the wifi block does not matter.
    if (posusbfind->osusbssid.szHex[0] != '\0') {
        OsUsbSsidFromHex(&posusbfind->osusbssid, posusbfind->osusbssid.szHex);
    } else {
        OsUsbSsidFromName(&posusbfind->osusbssid, posusbfind->osusbssid.szSsid);
    }
    // The working record itself is handed to LinkCreate; it is zeroed again at the next "device",
    // so the list must not depend on this storage afterwards. A failed insert is only logged and
    // parsing goes on.
    if (!posdevicelist->LinkCreate(posusbfind)) {
        OS_LOG(1, "LinkCreate failed...");
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDevicePnp(OsXmlCallback *a_posxmlcallback)
{
    // "added" stores 1 and "removed" stores 2; any other text leaves the event at the 0 set when
    // the device began.
    static const char *const s_aszEvent[] = {"added", "removed"};
    int32_t lEvent = FromTable(Data(a_posxmlcallback), s_aszEvent, 2);
    if (lEvent != 0) {
        Working(a_posxmlcallback)->lEvent = lEvent;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceGroup(OsXmlCallback *a_posxmlcallback)
{
    // Only "models" and "flatbed" are accepted; the check uses the raw text, while the stored
    // value is the unescaped one.
    static const char *const s_aszGroup[] = {"models", "flatbed"};
    if (FromTable(Data(a_posxmlcallback), s_aszGroup, 2) == 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> error unrecognized group...<%s>", Data(a_posxmlcallback));
        return OS_STS_SUCCESS;
    }
    return SetText(Working(a_posxmlcallback)->szGroup, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceDevicetype(OsXmlCallback *a_posxmlcallback)
{
    // An unrecognized type leaves szDeviceType empty, which makes ExitDevicelistDevice discard the
    // whole device.
    static const char *const s_aszType[] = {"adf", "flatbedaccessory", "flatbedintegrated"};
    if (FromTable(Data(a_posxmlcallback), s_aszType, 3) == 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> error unrecognized devicetype...<%s>", Data(a_posxmlcallback));
        return OS_STS_SUCCESS;
    }
    return SetText(Working(a_posxmlcallback)->szDeviceType, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceModel(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szModelName, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceDevicefriendlyname(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szDeviceFriendlyName, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceFlatbedintegrated(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szFlatbedIntegrated, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceFolder(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szFolder, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceMinimumserialnumber(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szMinimumSerialNumber, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceMaximumserialnumber(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szMaximumSerialNumber, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceDevicefilename(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szDevicefilename, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceMdnsname(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szMdnsName, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceSimdefault(OsXmlCallback *a_posxmlcallback)
{
    // Only the exact text "true" sets the flag; "TRUE", " true" or an empty element all give 0.
    Working(a_posxmlcallback)->blSimDefault = strcmp(Data(a_posxmlcallback), "true") == 0 ? 1 : 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceUsb(OsXmlCallback *a_posxmlcallback)
{
    return SetWire(a_posxmlcallback, OS_USBWIRE_USB);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceEther(OsXmlCallback *a_posxmlcallback)
{
    return SetWire(a_posxmlcallback, OS_USBWIRE_ETHER);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceWifi(OsXmlCallback *a_posxmlcallback)
{
    return SetWire(a_posxmlcallback, OS_USBWIRE_WIFI);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceStaticip(OsXmlCallback *a_posxmlcallback)
{
    return SetWire(a_posxmlcallback, OS_USBWIRE_STATICIP);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceVid(OsXmlCallback *a_posxmlcallback)
{
    // Whatever StrHexToU32 yields is cut to its low 16 bits, so a value such as 0x1234ABCD is
    // stored as 0xABCD.
    Working(a_posxmlcallback)->lVid = static_cast<int32_t>(StrHexToU32(Data(a_posxmlcallback)) & 0xFFFF);
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDevicePid(OsXmlCallback *a_posxmlcallback)
{
    // Same rule as the vendor id: parsed as hex and reduced to 16 bits.
    Working(a_posxmlcallback)->lPid = static_cast<int32_t>(StrHexToU32(Data(a_posxmlcallback)) & 0xFFFF);
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceUsbSpeed(OsXmlCallback *a_posxmlcallback)
{
    // Parsed as hex and stored without a mask; the writer emits it back as "0x%x", so a value read
    // as 0x200 is written as "0x200".
    Working(a_posxmlcallback)->eosusbversion = static_cast<int32_t>(StrHexToU32(Data(a_posxmlcallback)));
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceMfg(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szMfg, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceMdl(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szMdl, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceSerialnumber(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szSerialNumber, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceNicfriendlyname(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szNicFriendlyName, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceNicguid(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szNicGuid, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceIpv4(OsXmlCallback *a_posxmlcallback)
{
    // Network blocks keep the text in both fields: szIpv4 as the address and szAddress as the one
    // the sessions use. The first status is dropped because SetText always succeeds.
    SetText(Working(a_posxmlcallback)->szIpv4, a_posxmlcallback);
    return SetText(Working(a_posxmlcallback)->szAddress, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceAdapterindex(OsXmlCallback *a_posxmlcallback)
{
    // atoi gives 0 for a non-numeric text, so a missing or malformed index reads as adapter 0.
    Working(a_posxmlcallback)->lAdapterIndex = static_cast<uint32_t>(atoi(Data(a_posxmlcallback)));
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceLockportout(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szLockPortOut, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceLockportin(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szLockPortIn, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceEventportin(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szEventPortIn, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceTls(OsXmlCallback *a_posxmlcallback)
{
    static const char *const s_aszTls[] = {"off", "on", "try"};
    // Stores 1 for "off", 2 for "on", 3 for "try" and 0 for anything else; TlsText writes both 0
    // and 1 back as "off".
    Working(a_posxmlcallback)->lTls = FromTable(Data(a_posxmlcallback), s_aszTls, 3);
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceMdnsneeded(OsXmlCallback *a_posxmlcallback)
{
    static const char *const s_aszNeeded[] = {"false", "true"};
    // Stores 1 for "false", 2 for "true" and 0 otherwise; the writer turns 0 into "undefined", so
    // a list that was read and written again keeps the three states apart.
    Working(a_posxmlcallback)->lMdnsNeeded = FromTable(Data(a_posxmlcallback), s_aszNeeded, 2);
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceWifiSsidname(OsXmlCallback *a_posxmlcallback)
{
    // Only the name is stored here; the SSID structure is completed from it, or from the hex form,
    // when the device ends.
    return SetText(Working(a_posxmlcallback)->osusbssid.szSsid, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceWifiSsidnamehex(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->osusbssid.szHex, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceWifiSsidadhoc(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szSsidAdhoc, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceStaticipHostname(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szHostName, a_posxmlcallback);
}

EOSSTS COsDeviceList::EnterDevicelistDeviceStaticipIpdns(OsXmlCallback *a_posxmlcallback)
{
    return SetText(Working(a_posxmlcallback)->szIpdns, a_posxmlcallback);
}

// With a name known, the address follows the name and the written one is
// kept as the one the sessions connect to.
EOSSTS COsDeviceList::EnterDevicelistDeviceStaticipIpv4(OsXmlCallback *a_posxmlcallback)
{
    // szAddress always gets the written text. The name-based branch depends on ipdns having come
    // before ipv4 inside the block; the writer emits them in that order.
    OsUsbFind *posusbfind = Working(a_posxmlcallback);
    SetText(posusbfind->szAddress, a_posxmlcallback);
    if (posusbfind->szIpdns[0] == '\0') {
        // Without a name the written text is also the address.
        return SetText(posusbfind->szIpv4, a_posxmlcallback);
    }
    if (Resolve(nullptr, posusbfind->szIpdns, posusbfind->szIpv4, sizeof(posusbfind->szIpv4)) != 0) {
        OS_LOG_DEBUG(4, "QueryA failed...<%s>", posusbfind->szIpdns);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::Load(bool a_blAll, const char *a_szText)
{
    // Every load starts from an empty list; in the all-drivers branch the libraries' devices are
    // then added one after another.
    Clear();
    char szPath[1024];
    // A given text takes precedence over a_blAll; with neither a text nor a_blAll only the model's
    // own library is read.
    if (a_szText != nullptr || !a_blAll) {
        if (a_szText == nullptr) {
            // The model library lies at the system directory, then the real model directory, then
            // "lib/device" with the library suffix. szPath is passed as both target and folder, so
            // DeviceLibraryPath appends to the folder already built.
            SStrCpy(szPath, sizeof(szPath), OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
            PathAppend(szPath, sizeof(szPath), OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
            DeviceLibraryPath(szPath, sizeof(szPath), szPath);
        }
        // The path is passed only when no text was given, so LoadDeviceConfig logs a given text as
        // "(passed in)".
        if (!LoadDeviceConfig(a_szText != nullptr ? nullptr : szPath, a_szText)) {
            OS_LOG(1, "Load failed...");
            return OS_STS_FAIL;
        }
        return OS_STS_SUCCESS;
    }
    char szPattern[1024];
    SStrCpy(szPattern, sizeof(szPattern), OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
    // Lists every entry of the system directory; each accepted one is treated as a driver folder
    // whose library is read.
    PathAppend(szPattern, sizeof(szPattern), "*");
    OsFileInfo osfileinfo{};
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
        // Entries of any other file type are skipped, as are names starting with '.', which also
        // removes "." and "..".
        if (osfileinfo.eosfiletype != 1 || osfileinfo.szName[0] == '.') {
            continue;
        }
        DeviceLibraryPath(szPath, sizeof(szPath), osfileinfo.szPath);
        // Folders without the library are passed over silently; a library that fails to load is
        // logged and the walk goes on, so this branch returns success even when every library
        // failed.
        if (OsFileExists(szPath) && !LoadDeviceConfig(szPath, nullptr)) {
            OS_LOG(1, "Load failed...<%s>", szPath);
        }
    }
    // The search is closed after the loop ends, whether it stopped on its own status or after the
    // last entry.
    OsFileFindClose(&osfileinfo);
    return OS_STS_SUCCESS;
}

bool COsDeviceList::LoadDeviceConfig(const char *a_szPath, const char *a_szText)
{
    std::string szRead;
    if (a_szText == nullptr) {
        // Reading from the library is only logged here; an empty result still falls through to the
        // marker check below, which then skips it.
        szRead = ReadDeviceConfig(a_szPath);
        if (szRead.empty()) {
            OS_LOG(1, "OsUsbDeviceConfig failed...<%s>", a_szPath != nullptr ? a_szPath : "(null)");
        } else if (szRead.find(kUsesService) == std::string::npos) {
            OS_LOG_DEBUG(4, "usbpnp>>> Device DLL doesn't use zqscannerservice...<%s>", a_szPath);
        } else {
            OS_LOG_DEBUG(4, "usbpnp>>> Device DLL uses zqscannerservice...<%s>", a_szPath);
        }
    }
    const char *pszText = a_szText != nullptr ? a_szText : szRead.c_str();
    // A text without the marker is skipped and counted as success: a library that does not use the
    // service, or whose configuration could not be read, leaves the list unchanged and makes Load
    // report OS_STS_SUCCESS.
    if (strstr(pszText, kUsesService) == nullptr) {
        OS_LOG_DEBUG(4, "usbpnp>>> skipping DEVICECONFIG for...<%s>", a_szPath != nullptr ? a_szPath : "(passed in)");
        return true;
    }
    // A fresh parser per call, freed below on every path, so no dispatch state carries over from
    // one library to the next.
    auto *posxml = new (std::nothrow) COsXml();
    if (posxml == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posxml), static_cast<int>(sizeof(COsXml)),
                 "COsXml");
    bool blOk = false;
    // The three steps must run in this order: the object has to be registered under "this" before
    // the template that names 'this.X' is loaded, and the template before the document whose
    // elements trigger the callbacks. The first failure stops the chain and is logged.
    if (posxml->DispatchAddObject("this", "COsDeviceList", this) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> DispatchAddObject failed...");
    } else if (posxml->DispatchLoad(s_szDevicelistTemplate) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> DispatchLoad failed...<%s>", a_szText != nullptr ? a_szText : "(null)");
    } else if (posxml->DocumentLoadAndDispatch(pszText, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> DocumentLoadAndDispatch failed...<%s>", a_szText != nullptr ? a_szText : "(null)");
    } else {
        blOk = true;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(posxml));
    delete posxml;
    return blOk;
}

namespace {

// Declared ahead of the definition so the printf-format attribute lets the compiler check the
// writer's format strings against their arguments.
void Appendf(std::string *a_psz, const char *a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);

template <typename T>
void AppendNumber(std::string *a_psz, T a_t, int a_lBase)
{
    // 24 bytes hold the longest value printed here: unsigned long long needs at most 20 decimal
    // digits, and a negative int a sign and 10 digits.
    char szNumber[24];
    std::to_chars_result result = std::to_chars(szNumber, szNumber + sizeof(szNumber), a_t, a_lBase);
    // Appends exactly the digits to_chars produced, from the start of the buffer to result.ptr; no
    // terminator is needed.
    a_psz->append(szNumber, result.ptr);
}

// The writer's formats hold only %s, %d, %u, %x and %llu: each piece is
// appended once, where vsnprintf would format every block twice, to size
// it and to write it.
void Appendf(std::string *a_psz, const char *a_szFormat, ...)
{
    va_list vaList;
    va_start(vaList, a_szFormat);
    const char *pszFormat = a_szFormat;
    // Copies the text up to each '%', then one converted argument: "<%s>%d" with "a" and 7 appends
    // "<a>7".
    for (const char *pszPercent = strchr(pszFormat, '%'); pszPercent != nullptr;
         pszPercent = strchr(pszFormat, '%')) {
        a_psz->append(pszFormat, pszPercent);
        switch (pszPercent[1]) {
        case 's':
            a_psz->append(va_arg(vaList, const char *));
            break;
        case 'd':
            AppendNumber(a_psz, va_arg(vaList, int), 10);
            break;
        case 'u':
            AppendNumber(a_psz, va_arg(vaList, unsigned), 10);
            break;
        case 'x':
            AppendNumber(a_psz, va_arg(vaList, unsigned), 16);
            break;
        case 'l':
            // Only "%llu" is expected here: the extra 2 plus the usual 2 below skip all four
            // characters of "%llu".
            AppendNumber(a_psz, va_arg(vaList, unsigned long long), 10);
            pszPercent += 2;
            break;
        // An unrecognized letter emits the '%' itself and goes on scanning from the character
        // after it, consuming no argument.
        default:
            a_psz->push_back('%');
            pszFormat = pszPercent + 1;
            continue;
        }
        pszFormat = pszPercent + 2;
    }
    // The rest of the format after the last conversion, or the whole format when it holds no '%'.
    a_psz->append(pszFormat);
    va_end(vaList);
}

// Escaped texts of one entry; a list, so that earlier texts never move. A
// value without '&', '<' or '>' is used as it stands.
class CEscape {
public:
    const char *operator()(const char *a_szValue)
    {
        // Values without these characters return the caller's own pointer, so they must stay alive
        // until the text is appended; in the writer that is the same statement.
        if (strpbrk(a_szValue, "&<>") == nullptr) {
            return a_szValue;
        }
        // Room for five output bytes per input byte plus the terminator, enough when each '&'
        // becomes "&amp;". The string keeps this size; only its c_str() up to the escaped
        // terminator is used.
        m_vsz.emplace_back(strlen(a_szValue) * 5 + 1, '\0');
        std::string &sz = m_vsz.back();
        OsXmlValueEscape(&sz[0], sz.size(), a_szValue);
        return sz.c_str();
    }

private:
    std::list<std::string> m_vsz;
};

const char *WireText(int32_t a_eosusbwire)
{
    // Any value other than the three network wires is written as "usb", including 0.
    switch (a_eosusbwire) {
    case OS_USBWIRE_ETHER:
        return "ether";
    case OS_USBWIRE_WIFI:
        return "wifi";
    case OS_USBWIRE_STATICIP:
        return "staticip";
    default:
        return "usb";
    }
}

const char *TlsText(int32_t a_lTls)
{
    // Inverse of the reader's table for 2 and 3; 0, 1 and any other value are written as "off".
    return a_lTls == 2 ? "on" : a_lTls == 3 ? "try" : "off";
}

const char *MdnsNeededText(int32_t a_lMdnsNeeded)
{
    // 2 and 1 come from the reader's "true" and "false"; 0, meaning the element was absent,
    // becomes "undefined".
    return a_lMdnsNeeded == 2 ? "true" : a_lMdnsNeeded == 1 ? "false" : "undefined";
}

bool LookUpHostName(const OsUsbFind *a_posusbfind, const char *a_szAddress, char *a_szResult, size_t a_sizetResult)
{
    // A null hook means no lookup at all: the function then reports false and ChooseResolved falls
    // back to the next choice.
    PFNOSUSBRESOLVEHOSTNAME pfn = g_pfnOsUsbResolveHostName.load();
    return pfn != nullptr && pfn(a_posusbfind->szHostName, a_posusbfind->eosusbwire, a_szAddress, a_szResult,
                                 a_sizetResult, a_posusbfind->lTls);
}

// The name, address and comment written for one static-IP entry, in place of its stored fields;
// zero-initialised in AppendEntry, so unset parts are empty.
struct StaticipChoice {
    char szComment[256];
    char szName[1025];
    char szAddress[32];
};

// False when the entry is left out.
bool ChooseResolved(const OsUsbFind *e, PFNOSUSBRESOLVE a_pfnresolve, StaticipChoice *c)
{
    // The default comment stays only when the entry is dropped here, since every kept path below
    // sets its own.
    SStrCpy(c->szComment, sizeof(c->szComment), "no choice made");
    // Without a host name a resolving list leaves the static-IP entry out.
    if (e->szHostName[0] == '\0') {
        return false;
    }
    char szKnown[256] = "";
    if (e->szIpdns[0] != '\0' && strchr(e->szIpdns, '.') != nullptr &&
        Resolve(a_pfnresolve, e->szIpdns, c->szAddress, sizeof(c->szAddress)) == 0) {
        if (strcmp(e->szIpdns, c->szAddress) != 0) {
            SStrCpy(c->szName, sizeof(c->szName), e->szIpdns);
            SStrCpy(c->szComment, sizeof(c->szComment), "use hostname");
        } else {
            SStrCpy(szKnown, sizeof(szKnown), e->szIpdns);
        }
    }
    // The host-name lookup runs only when the first step gave no name; szKnown is empty when ipdns
    // was absent, dot-less or unresolvable.
    if (c->szName[0] == '\0' && LookUpHostName(e, szKnown, c->szName, sizeof(c->szName))) {
        SStrCpy(c->szComment, sizeof(c->szComment), "use hostname (lookup worked)");
    }
    if (c->szName[0] == '\0') {
        // Falls back to the stored address, or to ipdns when none is stored, cut to 31 characters.
        // A non-empty text that is not a canonical dotted IPv4 drops the entry; an empty one keeps
        // it with empty name and address.
        SStrNcpy(c->szAddress, sizeof(c->szAddress), e->szIpv4[0] != '\0' ? e->szIpv4 : e->szIpdns,
                 sizeof(c->szAddress) - 1);
        if (c->szAddress[0] != '\0' && !OsPlatDnsIsCanonicalIpv4(c->szAddress)) {
            return false;
        }
        SStrCpy(c->szName, sizeof(c->szName), c->szAddress);
        SStrCpy(c->szComment, sizeof(c->szComment), "use raw ip");
    }
    char szReverse[512];
    // Only a name equal to its address, such as the raw-IP case, is replaced by a reverse lookup
    // of the stored ipv4; a name found earlier stays.
    if (c->szName[0] != '\0' && strcmp(c->szName, c->szAddress) == 0 &&
        LookUpHostName(e, e->szIpv4, szReverse, sizeof(szReverse))) {
        SStrCpy(c->szName, sizeof(c->szName), szReverse);
        SStrCpy(c->szComment, sizeof(c->szComment), "use reverse dns lookup");
    }
    return true;
}

bool ChooseRefreshed(const OsUsbFind *e, PFNOSUSBRESOLVE a_pfnresolve, bool a_blKeepAddress, StaticipChoice *c)
{
    // The comment is the same for every kept entry here, however the address was obtained.
    SStrCpy(c->szComment, sizeof(c->szComment), "refreshed the ip");
    // Without ipdns a refreshing list leaves the static-IP entry out.
    if (e->szIpdns[0] == '\0') {
        return false;
    }
    // A canonical dotted ipdns needs no lookup and serves as both name and address.
    if (OsPlatDnsIsCanonicalIpv4(e->szIpdns)) {
        SStrCpy(c->szName, sizeof(c->szName), e->szIpdns);
        SStrCpy(c->szAddress, sizeof(c->szAddress), e->szIpdns);
        return true;
    }
    // With the address kept, no lookup is made: only the address is filled, from the stored ipv4,
    // and the name stays empty.
    if (a_blKeepAddress) {
        SStrCpy(c->szAddress, sizeof(c->szAddress), e->szIpv4);
        return true;
    }
    SStrCpy(c->szName, sizeof(c->szName), e->szIpdns);
    // Otherwise ipdns is looked up again; a failed lookup keeps the stored ipv4 instead of the
    // resolver's empty answer.
    if (Resolve(a_pfnresolve, e->szIpdns, c->szAddress, sizeof(c->szAddress)) != 0) {
        SStrCpy(c->szAddress, sizeof(c->szAddress), e->szIpv4);
    }
    return true;
}

// blList is true when a whole list is written, which indents each "device" by one tab; the rest
// mirror CreateDeviceListText's flags.
struct WriteOptions {
    bool blList;
    bool blPnpList;
    bool blResolve;
    bool blKeepAddress;
    bool blProcessId;
    PFNOSUSBRESOLVE pfnresolve;
};

void AppendBlock(std::string *a_psz, const OsUsbFind *e, const WriteOptions &o, const StaticipChoice &c)
{
    // A separate escaper per block: its texts live until this function returns, after the Appendf
    // calls that consume them.
    CEscape esc;
    switch (e->eosusbwire) {
    case OS_USBWIRE_USB:
        Appendf(a_psz,
                "\t\t<usb>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n\t\t\t<mfg><![CDATA[%s]]></mfg>\r\n"
                "\t\t\t<mdl><![CDATA[%s]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[%s]]></serialnumber>\r\n"
                "\t\t\t<devicefilename><![CDATA[%s]]></devicefilename>\r\n\t\t\t<speed><![CDATA[0x%x]]></speed>\r\n"
                "\t\t</usb>\r\n",
                e->lVid, e->lPid, esc(e->szMfg), esc(e->szMdl), esc(e->szSerialNumber), esc(e->szDevicefilename),
                e->eosusbversion);
        return;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI: {
        bool blWifi = e->eosusbwire == OS_USBWIRE_WIFI;
        Appendf(a_psz,
                "\t\t<%s>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n\t\t\t<mfg><![CDATA[%s]]></mfg>\r\n"
                "\t\t\t<mdl><![CDATA[%s]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[%s]]></serialnumber>\r\n"
                "\t\t\t<nicfriendlyname><![CDATA[%s]]></nicfriendlyname>\r\n\t\t\t<nicguid>%s</nicguid>\r\n",
                WireText(e->eosusbwire), e->lVid, e->lPid, esc(e->szMfg), esc(e->szMdl), esc(e->szSerialNumber),
                esc(e->szNicFriendlyName), esc(e->szNicGuid));
        if (blWifi) {
            // Only pnp lists carry an ad-hoc value: a stored one, else "false". Other lists write
            // an empty element.
            const char *pszAdhoc = !o.blPnpList ? "" : e->szSsidAdhoc[0] != '\0' ? e->szSsidAdhoc : "false";
            Appendf(a_psz,
                    "\t\t\t<ssidname><![CDATA[%s]]></ssidname>\r\n\t\t\t<ssidnamehex><![CDATA[%s]]></ssidnamehex>\r\n"
                    "\t\t\t<ssidadhoc>%s</ssidadhoc>\r\n",
                    esc(e->osusbssid.szSsid), esc(e->osusbssid.szHex), esc(pszAdhoc));
        }
        // ipdns falls back to the address, so an entry read with only ipv4 writes the same text in
        // both elements.
        Appendf(a_psz,
                "\t\t\t<ipdns><![CDATA[%s]]></ipdns>\r\n\t\t\t<ipv4><![CDATA[%s]]></ipv4>\r\n"
                "\t\t\t<mdnsname><![CDATA[%s]]></mdnsname>\r\n\t\t\t<adapterindex>%u</adapterindex>\r\n"
                "\t\t\t<lockportin>%s</lockportin>\r\n\t\t\t<lockportout>%s</lockportout>\r\n"
                "\t\t\t<eventportin>%s</eventportin>\r\n\t\t\t<tls>%s</tls>\r\n\t\t\t<mdnsneeded>%s</mdnsneeded>\r\n"
                "\t\t</%s>\r\n",
                esc(e->szIpdns[0] != '\0' ? e->szIpdns : e->szIpv4), esc(e->szIpv4), esc(e->szMdnsName),
                e->lAdapterIndex, esc(e->szLockPortIn), esc(e->szLockPortOut), esc(e->szEventPortIn),
                TlsText(e->lTls), MdnsNeededText(e->lMdnsNeeded), WireText(e->eosusbwire));
        return;
    }
    case OS_USBWIRE_STATICIP:
        // Static-IP blocks write the chosen name and address as ipdns and ipv4 instead of the
        // stored ones, preceded by the comment saying how they were chosen. The comment is one of
        // the fixed texts set in the choice functions and is written unescaped.
        Appendf(a_psz,
                "\t\t<staticip>\r\n\t\t\t<comment>%s</comment>\r\n\t\t\t<vid>0x%x</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n"
                "\t\t\t<mfg><![CDATA[%s]]></mfg>\r\n\t\t\t<mdl><![CDATA[%s]]></mdl>\r\n"
                "\t\t\t<serialnumber><![CDATA[%s]]></serialnumber>\r\n\t\t\t<hostname><![CDATA[%s]]></hostname>\r\n"
                "\t\t\t<ipdns><![CDATA[%s]]></ipdns>\r\n\t\t\t<ipv4><![CDATA[%s]]></ipv4>\r\n"
                "\t\t\t<lockportin>%s</lockportin>\r\n\t\t\t<lockportout>%s</lockportout>\r\n"
                "\t\t\t<eventportin>%s</eventportin>\r\n\t\t\t<tls>%s</tls>\r\n\t\t</staticip>\r\n",
                c.szComment, e->lVid, e->lPid, esc(e->szMfg), esc(e->szMdl), esc(e->szSerialNumber),
                esc(e->szHostName), esc(c.szName), esc(c.szAddress), esc(e->szLockPortIn), esc(e->szLockPortOut),
                esc(e->szEventPortIn), TlsText(e->lTls));
        return;
    default:
        // Records of an unknown wire get no wire block, but their device element is still opened
        // and closed by AppendEntry.
        OS_LOG(1, "Uhhhh...sure...%d", e->eosusbwire);
        return;
    }
}

void AppendEntry(std::string *a_psz, const OsUsbFind *e, const WriteOptions &o)
{
    StaticipChoice c{};
    // The static-IP choice runs before anything is written, so a dropped entry leaves no partial
    // "device" in the text.
    if (e->eosusbwire == OS_USBWIRE_STATICIP &&
        !(o.blResolve ? ChooseResolved(e, o.pfnresolve, &c) : ChooseRefreshed(e, o.pfnresolve, o.blKeepAddress, &c))) {
        return;
    }
    CEscape esc;
    Appendf(a_psz, o.blList ? "\t<device>\r\n" : "<device>\r\n");
    if (o.blPnpList) {
        const char *pszLog = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
        // pnp lists add the wire, a fixed version 1 and the log directory. Only the other form
        // carries the service marker, which LoadDeviceConfig requires when reading a text back.
        Appendf(a_psz,
                "\t\t<wire>%s</wire>\r\n\t\t<version>%d</version>\r\n\t\t<group>%s</group>\r\n"
                "\t\t<devicetype>%s</devicetype>\r\n\t\t<model><![CDATA[%s]]></model>\r\n"
                "\t\t<devicefriendlyname><![CDATA[%s]]></devicefriendlyname>\r\n"
                "\t\t<directory><![CDATA[%s]]></directory>\r\n\t\t<folder><![CDATA[%s]]></folder>\r\n",
                WireText(e->eosusbwire), 1, esc(e->szGroup), esc(e->szDeviceType), esc(e->szModelName),
                esc(e->szDeviceFriendlyName), esc(pszLog), esc(e->szFolder));
    } else {
        Appendf(a_psz,
                "\t\t<group>%s</group>\r\n\t\t<devicetype>%s</devicetype>\r\n\t\t<model><![CDATA[%s]]></model>\r\n"
                "\t\t<devicefriendlyname><![CDATA[%s]]></devicefriendlyname>\r\n"
                "\t\t<folder><![CDATA[%s]]></folder>\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n",
                esc(e->szGroup), esc(e->szDeviceType), esc(e->szModelName), esc(e->szDeviceFriendlyName),
                esc(e->szFolder));
    }
    if (e->szMinimumSerialNumber[0] != '\0') {
        Appendf(a_psz, "\t\t<minimumserialnumber>%s</minimumserialnumber>\r\n", esc(e->szMinimumSerialNumber));
    }
    if (e->szMaximumSerialNumber[0] != '\0') {
        Appendf(a_psz, "\t\t<maximumserialnumber>%s</maximumserialnumber>\r\n", esc(e->szMaximumSerialNumber));
    }
    // The writer's process id, under an element that shares the name of the usb block's product
    // id.
    if (o.blProcessId) {
        Appendf(a_psz, "\t\t<pid>%llu</pid>\r\n", static_cast<unsigned long long>(getpid()));
    }
    AppendBlock(a_psz, e, o, c);
    // The resource fields are written only when all three are set, and without indentation.
    if (e->szResourceModelName[0] != '\0' && e->szResourceDeviceType[0] != '\0' &&
        e->szResourceDeviceFilename[0] != '\0') {
        Appendf(a_psz,
                "<resourcemodelname><![CDATA[%s]]></resourcemodelname>\r\n<resourcedevicetype>%s</resourcedevicetype>"
                "\r\n<resourcedevicefilename><![CDATA[%s]]></resourcedevicefilename>\r\n",
                esc(e->szResourceModelName), esc(e->szResourceDeviceType), esc(e->szResourceDeviceFilename));
    }
    Appendf(a_psz, "\t</device>\r\n");
}

bool Skipped(const OsUsbFind *e, const OsUsbFind *a_posusbfindFolder, const char *a_szCovered)
{
    // Records not marked present by the reader, or without a group, are never written.
    if (e->blPresent == 0 || e->szGroup[0] == '\0') {
        return true;
    }
    // Static-IP entries need a folder of their own, and one that differs from the covered folder:
    // with covered "modelA", a static-IP entry in "modelA" is skipped and one in "modelB" is
    // written.
    if (e->eosusbwire == OS_USBWIRE_STATICIP && (e->szFolder[0] == '\0' || strcmp(e->szFolder, a_szCovered) == 0)) {
        return true;
    }
    // A folder filter applies only when its record has a non-empty folder; it then keeps just the
    // entries of that folder.
    return a_posusbfindFolder != nullptr && a_posusbfindFolder->szFolder[0] != '\0' &&
           strcmp(e->szFolder, a_posusbfindFolder->szFolder) != 0;
}

// The first USB or network entry's folder: static-IP entries in it are
// written by whoever covers that folder.
void CoveredFolder(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFirst, char *a_szCovered,
                   size_t a_sizetCovered)
{
    // Walks from the first entry in list order and stops at the first USB, ether or wifi entry;
    // with none, a_szCovered keeps what the caller put there, an empty text in
    // CreateDeviceListText.
    for (const OsUsbFind *e = a_posusbfindFirst; e != nullptr; e = a_posdevicelist->GetNext(e)) {
        if (e->eosusbwire == OS_USBWIRE_USB || e->eosusbwire == OS_USBWIRE_ETHER ||
            e->eosusbwire == OS_USBWIRE_WIFI) {
            SStrCpy(a_szCovered, a_sizetCovered, e->szFolder);
            return;
        }
    }
}

} // namespace

bool COsDeviceList::CreateDeviceListText(std::string *a_pszText, COsDeviceList *a_posdevicelist, bool a_blPnpList,
                                         const OsUsbFind *a_posusbfind, const OsUsbFind *a_posusbfindFolder,
                                         bool a_blCoveredFolder, bool a_blResolve, PFNOSUSBRESOLVE a_pfnresolve,
                                         bool a_blKeepAddress, bool a_blProcessId)
{
    // Without a list, blList is false, so the single "device" is written without the list
    // indentation.
    WriteOptions o{a_posdevicelist != nullptr, a_blPnpList, a_blResolve, a_blKeepAddress, a_blProcessId, a_pfnresolve};
    a_pszText->clear();
    // A single record is written with no root element; a skipped record, or none, yields an empty
    // text that is still reported as success.
    if (a_posdevicelist == nullptr) {
        if (a_posusbfind != nullptr && !Skipped(a_posusbfind, a_posusbfindFolder, "")) {
            AppendEntry(a_pszText, a_posusbfind, o);
        }
        return true;
    }
    const char *pszRoot = a_blPnpList ? "pnplist" : "devicelist";
    Appendf(a_pszText, "<%s>\r\n", pszRoot);
    // Written in place under the lock, never copied: records are large, and
    // waiters sleep rather than spin while a static-IP name is looked up.
    OsUsbFind *posusbfindFirst = a_posdevicelist->GetFirst("COsDeviceList::CreateDeviceList", __FILE__, __LINE__, 1);
    // The guard is made right after the locking GetFirst, so the lock is released on every way
    // out, including an exception while the string grows.
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    // Stays empty unless requested; then the covered rule drops only static-IP entries whose
    // folder is empty, which the empty-folder rule drops anyway.
    char szCovered[32] = "";
    if (a_blCoveredFolder) {
        CoveredFolder(a_posdevicelist, posusbfindFirst, szCovered, sizeof(szCovered));
    }
    // Entries come in list order, so the same list always yields the same text, which lets the
    // file writer see an unchanged list as unchanged text.
    for (const OsUsbFind *e = posusbfindFirst; e != nullptr; e = a_posdevicelist->GetNext(e)) {
        if (!Skipped(e, a_posusbfindFolder, szCovered)) {
            AppendEntry(a_pszText, e, o);
        }
    }
    Appendf(a_pszText, "</%s>", pszRoot);
    return true;
}

char *COsDeviceList::CreateDeviceList(COsDeviceList *a_posdevicelist, bool a_blPnpList, const OsUsbFind *a_posusbfind,
                                      char *a_szBuffer, size_t a_sizetBuffer, const OsUsbFind *a_posusbfindFolder,
                                      bool a_blCoveredFolder, bool a_blResolve, PFNOSUSBRESOLVE a_pfnresolve,
                                      bool a_blKeepAddress, bool a_blProcessId)
{
    // Without a caller buffer the record argument is dropped below, so in that case only a list
    // produces any entries.
    bool blOwn = a_szBuffer == nullptr || a_sizetBuffer == 0;
    std::string szText;
    CreateDeviceListText(&szText, a_posdevicelist, a_blPnpList, blOwn ? nullptr : a_posusbfind, a_posusbfindFolder,
                         a_blCoveredFolder, a_blResolve, a_pfnresolve, a_blKeepAddress, a_blProcessId);
    size_t sizetBuffer = blOwn ? OS_DEVICELIST_TEXTSIZE : a_sizetBuffer;
    // The text must leave room for the terminator: a 100-byte buffer takes at most 99 characters.
    // Too long a text returns null, also into a caller's buffer, and nothing is allocated.
    if (szText.size() >= sizetBuffer) {
        OS_LOG(1, "usbpnp>>> COsDeviceList::CreateDeviceList: text too long...%zu", szText.size());
        return nullptr;
    }
    char *pszBuffer = a_szBuffer;
    if (blOwn) {
        // A tracked allocation of the full OS_DEVICELIST_TEXTSIZE, whatever the text's length; the
        // caller frees it.
        pszBuffer = static_cast<char *>(OsMemAlloc(sizetBuffer, __FILE__, __LINE__, 0));
        if (pszBuffer == nullptr) {
            OS_LOG(1, "OsMemAlloc failed...");
            return nullptr;
        }
    }
    // The whole buffer is zeroed before the copy, so the text is terminated and no earlier content
    // remains after it.
    memset(pszBuffer, 0, sizetBuffer);
    memcpy(pszBuffer, szText.data(), szText.size());
    return pszBuffer;
}

std::string OsUsbDeviceConfigCut(const char *a_pchData, size_t a_sizetData)
{
    // The copy takes all given bytes; the resize then cuts at the first zero byte, so "ab\0cd"
    // gives "ab".
    std::string szText(a_pchData, a_sizetData);
    szText.resize(strlen(szText.c_str()));
    if (szText.find("<devdevicelist>") != std::string::npos) {
        // The element's content is written over the same buffer, and the second resize trims the
        // string to it: "<x><devdevicelist>Y</devdevicelist></x>" becomes "Y".
        OsXmlGetTagValue(&szText[0], "<devdevicelist>", "</devdevicelist>", &szText[0], 0, true);
        szText.resize(strlen(szText.c_str()));
    }
    return szText;
}

bool OsUsbCreateDeviceEntry(char *a_szBuffer, size_t a_sizetBuffer, const OsUsbFind *a_posusbfind,
                            const char *a_szModel, const char *a_szFriendlyName, const char *a_szDeviceType,
                            const char *a_szDeviceFilename, const char *a_szSerialNumber,
                            const char *a_szResourceModelName, const char *a_szResourceDeviceType,
                            const char *a_szResourceDeviceFilename)
{
    // Without a buffer the writer would allocate one that nobody frees.
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(1, "usbpnp>>> OsUsbCreateDeviceEntry: no buffer...");
        return false;
    }
    if (a_posusbfind != nullptr) {
        // A record is written as one pnp-style "device" with no list, no folder filter and no name
        // resolution.
        return COsDeviceList::CreateDeviceList(nullptr, true, a_posusbfind, a_szBuffer, a_sizetBuffer, nullptr, false,
                                               false, nullptr, false, false) != nullptr;
    }
    // Null texts are written as empty elements rather than rejected.
    auto text = [](const char *a_sz) { return a_sz != nullptr ? a_sz : ""; };
    CEscape esc;
    const char *pszLog = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
    std::string szText;
    // The record-less entry always says wire usb and ends its usb block empty; the model and other
    // texts are escaped like the writer's own fields.
    Appendf(&szText,
            "<device><wire>usb</wire><model><![CDATA[%s]]></model><devicefriendlyname><![CDATA[%s]]>"
            "</devicefriendlyname><devicetype>%s</devicetype><devicefilename><![CDATA[%s]]></devicefilename>"
            "<serialnumber><![CDATA[%s]]></serialnumber><directory><![CDATA[%s]]></directory><usb></usb>",
            esc(text(a_szModel)), esc(text(a_szFriendlyName)), esc(text(a_szDeviceType)),
            esc(text(a_szDeviceFilename)), esc(text(a_szSerialNumber)), esc(text(pszLog)));
    // Resource fields only when all three are non-empty; the check makes each pointer non-null, so
    // the plain values can go to the escaper.
    if (text(a_szResourceModelName)[0] != '\0' && text(a_szResourceDeviceType)[0] != '\0' &&
        text(a_szResourceDeviceFilename)[0] != '\0') {
        Appendf(&szText,
                "<resourcemodelname>%s</resourcemodelname><resourcedevicetype>%s</resourcedevicetype>"
                "<resourcedevicefilename><![CDATA[%s]]></resourcedevicefilename>",
                esc(a_szResourceModelName), esc(a_szResourceDeviceType), esc(a_szResourceDeviceFilename));
    }
    szText += "</device>";
    // Same terminator rule as CreateDeviceList: a text of a_sizetBuffer characters or more fails
    // and leaves the buffer untouched.
    if (szText.size() >= a_sizetBuffer) {
        OS_LOG(1, "usbpnp>>> OsUsbCreateDeviceEntry: text too long...%zu", szText.size());
        return false;
    }
    memset(a_szBuffer, 0, a_sizetBuffer);
    memcpy(a_szBuffer, szText.data(), szText.size());
    return true;
}

// "<staticip>" counts too: a library whose only network device has a fixed
// address is network capable.
bool OsUsbDeviceDllUsesService(const char *a_szPath, std::string *a_pszText, bool *a_pblNetworkCapable,
                               bool *a_pblNotExcluded)
{
    // Both out flags are cleared first, so a failed read or a library that does not use the
    // service leaves them false.
    for (bool *pbl : {a_pblNetworkCapable, a_pblNotExcluded}) {
        if (pbl != nullptr) {
            *pbl = false;
        }
    }
    std::string szText = ReadDeviceConfig(a_szPath);
    // The text is handed out even when empty, so the caller never keeps an earlier value.
    if (a_pszText != nullptr) {
        *a_pszText = szText;
    }
    if (szText.empty()) {
        OS_LOG(1, "OsUsbDeviceConfig failed...<%s>", a_szPath != nullptr ? a_szPath : "(null)");
        return false;
    }
    return OsUsbDeviceConfigUsesService(szText, a_szPath, a_pblNetworkCapable, a_pblNotExcluded);
}

bool OsUsbDeviceConfigUsesService(const std::string &a_szText, const char *a_szPath, bool *a_pblNetworkCapable,
                                  bool *a_pblNotExcluded)
{
    // A null path becomes "", which also counts as not excluded below.
    const char *pszPath = a_szPath != nullptr ? a_szPath : "";
    if (a_szText.find(kUsesService) == std::string::npos) {
        OS_LOG_DEBUG(4, "usbpnp>>> Device DLL doesn't use zqscannerservice...<%s>", pszPath);
        return false;
    }
    // Any one of the three block openings counts; the search is on the text's raw substrings.
    if (a_pblNetworkCapable != nullptr) {
        *a_pblNetworkCapable = a_szText.find("<ether>") != std::string::npos ||
                               a_szText.find("<wifi>") != std::string::npos ||
                               a_szText.find("<staticip>") != std::string::npos;
        OS_LOG_DEBUG(4, "usbpnp>>> Device DLL is network capable...<%s> <%s>", *a_pblNetworkCapable ? "true" : "false",
                     pszPath);
    }
    if (a_pblNotExcluded != nullptr) {
        *a_pblNotExcluded = strstr(pszPath, "zvs_m62xxwn") == nullptr;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> Device DLL uses zqscannerservice...<%s>", pszPath);
    return true;
}
