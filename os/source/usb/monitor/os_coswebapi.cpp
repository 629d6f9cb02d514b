/*
 * Reads a scanner's web-interface JSON into the fixed OsWebApiStatus record, builds one OsUsbFind
 * per wire from that record, and writes a "<devicelist>" text from those records.
 * ParseSystemStatus walks a table of member names, offsets, sizes and kinds, and stores each
 * decoded value by its byte offset. BuildOsUsbFindArray always fills the USB slot. Only when the
 * scanner gives a usable host name does it also fill the Ethernet, Wi-Fi and static-IP slots, with
 * Complete run on each slot against the configured device list. CreateDeviceList has the
 * device-list writer render records into a scratch block, edits and prunes each block, and appends
 * it to a bounded buffer that always keeps room for the closing tag.
 */
#include "usb/monitor/os_coswebapi.h"

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "dnsquery.h"
#include "os_coslog.h"
#include "os_cosjson.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// Owner tag handed to FindAndLock when a record is completed from the configured list.
constexpr char kOwnerBuild[] = "COsWebApi::BuildOsUsbFindArray";
// Owner tag handed to GetFirst when the USB products of a model folder are listed.
constexpr char kOwnerCreate[] = "COsWebApi::CreateDeviceList";
// ListAppend keeps sizeof(kListEnd), 14 bytes, free by default, so this tag and its terminator can
// always be added last.
constexpr char kListEnd[] = "</devicelist>";
// The most the device-list writer may put into one block; block buffers are this plus kBlockSpare
// bytes.
constexpr size_t kBlockSize = 4096;
// Room for the edits that lengthen a block: "true" into an empty
// "<ssidadhoc>", "off" over "on".
constexpr size_t kBlockSpare = 16;
// Appended to the scanner's host name to make its mDNS name, for example "scan1" gives
// "scan1._scanner._tcp.local".
constexpr char kMdnsSuffix[] = "._scanner._tcp.local";
// A longer host name would not leave room for its mDNS name.
constexpr size_t kHostNameMax = sizeof(OsUsbFind::szMdnsName) - sizeof(kMdnsSuffix);

// Chooses how WebApiSetField stores a decoded value: Text is copied and cut to the member, Decimal
// is parsed into an int32_t, Hex into a uint32_t.
enum class EFieldKind { Text, Decimal, Hex };

// One row per OsWebApiStatus member. The name is both the member's name and the last part of its
// JSON key, and OS_WEBAPI_FIELD takes the offset and size from that same member.
struct StatusField {
    const char *szName;
    // Byte offset of the member inside OsWebApiStatus, from offsetof.
    size_t sizetOffset;
    // Member size in bytes; Text fields are cut to this, including room for the terminator.
    size_t sizetSize;
    EFieldKind efieldkind;
    // Also answered by "api/scanner/status" as "Status.<name>".
    bool blIdentity;
};

// clang-format off
#define OS_WEBAPI_FIELD(a_name, a_efieldkind, a_blIdentity) \
    {#a_name, offsetof(OsWebApiStatus, a_name), sizeof(OsWebApiStatus::a_name), a_efieldkind, a_blIdentity}
// clang-format on

const StatusField s_astatusfield[] = {
    OS_WEBAPI_FIELD(USB_HOST_CONNECTED, EFieldKind::Decimal, false),
    OS_WEBAPI_FIELD(ETH0_CARRIER_DETECTED, EFieldKind::Decimal, false),
    OS_WEBAPI_FIELD(ETH0_IP_ADDRESS, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_IP_ADDRESS, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(ETH0_NETMASK, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_NETMASK, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(ETH0_MAC_ADDRESS, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_MAC_ADDRESS, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_SIGNAL_STRENGTH, EFieldKind::Decimal, false),
    OS_WEBAPI_FIELD(WIFI_LINK_QUALITY, EFieldKind::Decimal, false),
    OS_WEBAPI_FIELD(WIFI_BITRATE, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_ESSID, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(LOW_POWER_MODE, EFieldKind::Decimal, false),
    OS_WEBAPI_FIELD(FLATBED_CONNECTED, EFieldKind::Decimal, false),
    OS_WEBAPI_FIELD(SW_UPDATE_STATUS, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_MODE, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(ETH0_IP_MODE, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(WIFI_STA_IP_MODE, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(UserMode, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(HCC_ENABLE_SSL, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(Vid, EFieldKind::Hex, true),
    OS_WEBAPI_FIELD(Pid, EFieldKind::Hex, true),
    OS_WEBAPI_FIELD(Mfg, EFieldKind::Text, true),
    OS_WEBAPI_FIELD(Mdl, EFieldKind::Text, true),
    OS_WEBAPI_FIELD(DisplayName, EFieldKind::Text, true),
    OS_WEBAPI_FIELD(HostName, EFieldKind::Text, true),
    OS_WEBAPI_FIELD(SerialNum, EFieldKind::Text, true),
    OS_WEBAPI_FIELD(PlatformVersion, EFieldKind::Text, true),
    OS_WEBAPI_FIELD(OCPGraphicFormat, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(OCPGraphicWidth, EFieldKind::Text, false),
    OS_WEBAPI_FIELD(OCPGraphicHeight, EFieldKind::Text, false),
};

#undef OS_WEBAPI_FIELD

// The lines the device-list writer leaves for values that are empty or
// were emptied here. The writer puts the emptied Wi-Fi elements in their
// plain form, so those are listed beside the CDATA ones.
const char *const s_aszUsbEmptyLines[] = {
    "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n",
    "\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n",
    "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",
    "\t\t\t<serialnumber></serialnumber>\r\n",
    "\t\t\t<devicefilename></devicefilename>\r\n",
    "\t\t\t<speed>0x0</speed>\r\n",
};

// Lines taken out of every network block after editing, so an element left empty is not written at
// all; each is matched as a whole line with its indent and line break.
const char *const s_aszNetEmptyLines[] = {
    "\t\t\t<nicfriendlyname></nicfriendlyname>\r\n",
    "\t\t\t<nicfriendlyname><![CDATA[]]></nicfriendlyname>\r\n",
    "\t\t\t<nicguid></nicguid>\r\n",
    "\t\t\t<ipdns><![CDATA[]]></ipdns>\r\n",
    "\t\t\t<ipv4></ipv4>\r\n",
    "\t\t\t<ipv4><![CDATA[]]></ipv4>\r\n",
    "\t\t\t<adapterindex></adapterindex>\r\n",
    "\t\t\t<lockportin></lockportin>\r\n",
    "\t\t\t<lockportout></lockportout>\r\n",
    "\t\t\t<eventportin></eventportin>\r\n",
    "\t\t\t<ssidname><![CDATA[]]></ssidname>\r\n",
    "\t\t\t<ssidnamehex><![CDATA[]]></ssidnamehex>\r\n",
    "\t\t\t<ssidadhoc><![CDATA[]]></ssidadhoc>\r\n",
    "\t\t\t<mdnsname></mdnsname>\r\n",
    "\t\t\t<simdefault></simdefault>\r\n",
    "\t\t\t<ssidname></ssidname>\r\n",
    "\t\t\t<ssidnamehex></ssidnamehex>\r\n",
    "\t\t\t<ssidadhoc></ssidadhoc>\r\n",
};

// What belongs to the way this PC reached the scanner rather than to the
// scanner: the filter leaves it to discovery. A scanner that is its own
// access point keeps its network identity but no name or ports.
const char *const s_aszEmptied[] = {"ssidadhoc",  "devicefilename", "adapterindex", "nicfriendlyname",
                                    "nicguid",    "ssidname",       "ssidnamehex",  "ipv4",
                                    "lockportin", "lockportout",    "eventportin",  "simdefault"};
// Used instead of s_aszEmptied when a Wi-Fi record is in access-point mode.
const char *const s_aszEmptiedAccessPoint[] = {"adapterindex", "mdnsname", "lockportin", "lockportout", "eventportin"};
// The addresses a scanner gives itself as an access point.
const char *const s_aszAccessPointAddresses[] = {"10.0.0.1", "172.16.0.1", "192.168.0.1"};

// True when the value equals any entry; a_blNoCase switches to strcasecmp, so "static" matches
// "STATIC" only when it is set.
template <size_t N>
bool IsOneOf(const char *a_szValue, const char *const (&a_aszValues)[N], bool a_blNoCase)
{
    for (const char *pszValue : a_aszValues) {
        if ((a_blNoCase ? strcasecmp(a_szValue, pszValue) : strcmp(a_szValue, pszValue)) == 0) {
            return true;
        }
    }
    return false;
}

// The value as the scanner meant it: JSON escapes, then percent escapes
// decoded. Empty when the key is missing or holds no single value.
std::string WebApiValue(COsJson *a_posjson, const char *a_szKey)
{
    // The first Get passes no buffer and asks only for the type and length. Objects, arrays, nulls
    // and zero-length values all come back empty.
    uint32_t u32Type = 0;
    uint32_t u32Length = 0;
    if (!a_posjson->Get(a_szKey, nullptr, 0, &u32Type, 0, &u32Length) || u32Type == OS_JSON_OBJECT ||
        u32Type == OS_JSON_ARRAY || u32Type == OS_JSON_NULL || u32Length == 0) {
        return "";
    }
    // One byte more than the reported length holds the terminator the second Get writes.
    std::string szRaw(size_t{u32Length} + 1, '\0');
    if (!a_posjson->Get(a_szKey, &szRaw[0], u32Length + 1, nullptr, 0, nullptr)) {
        return "";
    }
    // Only string values are unescaped, in place in the same buffer. Numbers and booleans are kept
    // as their raw text.
    if (u32Type == OS_JSON_STRING && !OsJsonValueUnescape(&szRaw[0], szRaw.size(), szRaw.c_str())) {
        return "";
    }
    // Unescaping can shorten the text, so the length is measured again.
    size_t sizetRaw = strlen(szRaw.c_str());
    // Percent decoding never lengthens text, so the raw length plus a terminator is room enough
    // for the result.
    std::string szValue(sizetRaw + 1, '\0');
    if (OsMemUrlDecode(&szValue[0], szValue.size(), nullptr, szRaw.c_str(), sizetRaw) != OS_STS_SUCCESS) {
        return "";
    }
    // A decoded zero byte ends the text.
    szValue.resize(strlen(szValue.c_str()));
    return szValue;
}

// Cut to the field, never inside a UTF-8 character.
void WebApiSetText(char *a_szField, size_t a_sizetField, const std::string &a_szValue)
{
    // Zeroing first leaves the copy terminated and clears any earlier, longer value.
    memset(a_szField, 0, a_sizetField);
    // Example: a 16-byte field and a 20-byte value give a cut of 15. If byte 15 is a continuation
    // byte (10xxxxxx), the loop steps back to the lead byte, so the whole character is dropped. A
    // value shorter than the field keeps its full length and skips the loop.
    size_t sizetCut = a_szValue.size() < a_sizetField ? a_szValue.size() : a_sizetField - 1;
    while (sizetCut > 0 && sizetCut < a_szValue.size() &&
           (static_cast<unsigned char>(a_szValue[sizetCut]) & 0xC0) == 0x80) {
        --sizetCut;
    }
    // The copy never touches the last byte of the field, which stays zero.
    memcpy(a_szField, a_szValue.data(), sizetCut);
}

void WebApiSetField(OsWebApiStatus *a_poswebapistatus, const StatusField &a_statusfield, const std::string &a_szValue)
{
    // The member is reached by its table offset from the start of the record.
    char *pchField = reinterpret_cast<char *>(a_poswebapistatus) + a_statusfield.sizetOffset;
    switch (a_statusfield.efieldkind) {
    case EFieldKind::Text:
        WebApiSetText(pchField, a_statusfield.sizetSize, a_szValue);
        return;
    case EFieldKind::Decimal: {
        // Decimal and Hex members are 4-byte integers in OsWebApiStatus. memcpy writes them at
        // their byte position without relying on alignment.
        int32_t lValue = OsXmlStrtol32(a_szValue.c_str(), nullptr);
        memcpy(pchField, &lValue, sizeof(lValue));
        return;
    }
    case EFieldKind::Hex: {
        uint32_t u32Value = StrHexToU32(a_szValue.c_str());
        memcpy(pchField, &u32Value, sizeof(u32Value));
        return;
    }
    }
}

// Letters, digits, '-' and '.': a host name goes into element names of the
// filter ("<name>._scanner._tcp.local") and into lookups.
bool IsHostName(const char *a_szName)
{
    // Empty names and names longer than kHostNameMax are refused, so the mDNS name always fits
    // into szMdnsName.
    if (a_szName[0] == '\0' || strlen(a_szName) > kHostNameMax) {
        return false;
    }
    for (const char *pch = a_szName; *pch != '\0'; ++pch) {
        // The cast keeps bytes above 127 valid for isalnum. Underscores, spaces and any other
        // punctuation refuse the name.
        if (isalnum(static_cast<unsigned char>(*pch)) == 0 && *pch != '-' && *pch != '.') {
            return false;
        }
    }
    return true;
}

// An empty name passes through unchanged; a malformed one is logged and becomes empty, which makes
// BuildOsUsbFindArray stop after the USB slot.
const char *StatusHostName(const OsWebApiStatus *a_poswebapistatus)
{
    const char *pszHostName = a_poswebapistatus->HostName;
    if (pszHostName[0] != '\0' && !IsHostName(pszHostName)) {
        OS_LOG(1, "usbpnp>>> refusing the host name...<%s>", pszHostName);
        return "";
    }
    return pszHostName;
}

// The scanner's own address, taken only in its canonical dotted form.
const char *StatusAddress(const char *a_szAddress)
{
    // An empty address passes through; anything not in canonical dotted IPv4 form becomes empty
    // and is not used for lookups or records.
    if (a_szAddress[0] != '\0' && !OsPlatDnsIsCanonicalIpv4(a_szAddress)) {
        OS_LOG(1, "usbpnp>>> refusing the address...<%s>", a_szAddress);
        return "";
    }
    return a_szAddress;
}

// The whole field is zeroed before OsUsbFieldSet writes, so no tail of an earlier, longer value
// remains.
void SetRecordText(char *a_szField, size_t a_sizetField, const char *a_szValue)
{
    memset(a_szField, 0, a_sizetField);
    OsUsbFieldSet(a_szField, a_sizetField, a_szValue);
}

// The host name looked up on the PC's adapters of the wire, into ipdns.
bool LookUpHostName(OsUsbFind *a_posusbfind, int32_t a_eosusbwire, const char *a_szAddress)
{
    // The resolver is an atomic pointer that may be unset. Without one, every lookup fails and
    // ipdns keeps whatever it held.
    PFNOSUSBRESOLVEHOSTNAME pfn = g_pfnOsUsbResolveHostName.load();
    // The same size as szIpdns, so a name the resolver returns always fits the field.
    char szName[sizeof(a_posusbfind->szIpdns)] = "";
    // A false result, or an empty name, leaves the record untouched. Only a non-empty name is
    // written into ipdns.
    if (pfn == nullptr ||
        !pfn(a_posusbfind->szHostName, a_eosusbwire, a_szAddress, szName, sizeof(szName), a_posusbfind->lTls) ||
        szName[0] == '\0') {
        return false;
    }
    SetRecordText(a_posusbfind->szIpdns, sizeof(a_posusbfind->szIpdns), szName);
    return true;
}

// Merges the matching model's fields in; true when one matched.
bool Complete(OsUsbFind *a_posusbfind, COsDeviceList *a_posdevicelistConfig)
{
    // Without a configured list, nothing is merged and the record keeps only what the status gave
    // it.
    if (a_posdevicelistConfig == nullptr) {
        return false;
    }
    // FindAndLock locks the list. The guard is made before the null test so that both returns
    // below go through it, whether or not a model was found.
    const OsUsbFind *posusbfindModel =
        a_posdevicelistConfig->FindAndLock(kOwnerBuild, __FILE__, __LINE__, a_posusbfind, false, false);
    COsDeviceListLock osdevicelistlock(a_posdevicelistConfig);
    if (posusbfindModel == nullptr) {
        return false;
    }
    // The matching model's fields are merged into the record built from the status.
    OsUsbFindMerge(a_posusbfind, posusbfindModel);
    return true;
}

// Sets the wire, the IDs reported by the scanner and the present flag; the unsigned status IDs are
// stored as int32_t.
void StartRecord(OsUsbFind *a_posusbfind, const OsWebApiStatus *a_poswebapistatus, EOSUSBWIRE a_eosusbwire)
{
    a_posusbfind->eosusbwire = a_eosusbwire;
    a_posusbfind->lVid = static_cast<int32_t>(a_poswebapistatus->Vid);
    a_posusbfind->lPid = static_cast<int32_t>(a_poswebapistatus->Pid);
    a_posusbfind->blPresent = 1;
}

// Needs a host name that has passed IsHostName, which bounds its length so that name plus
// kMdnsSuffix fits szMdnsName. The serial number goes into both the plain and the network serial
// fields.
void StartNetRecord(OsUsbFind *a_posusbfind, const OsWebApiStatus *a_poswebapistatus, EOSUSBWIRE a_eosusbwire,
                    const char *a_szHostName)
{
    StartRecord(a_posusbfind, a_poswebapistatus, a_eosusbwire);
    OsUsbFieldSet(a_posusbfind->szMdnsName, (std::string(a_szHostName) + kMdnsSuffix).c_str());
    OsUsbFieldSet(a_posusbfind->szHostName, a_szHostName);
    OsUsbFieldSet(a_posusbfind->szSerialNumber, a_poswebapistatus->SerialNum);
    OsUsbFieldSet(a_posusbfind->szNetSerialNumber, a_poswebapistatus->SerialNum);
    // lTls becomes 2 for "on" in any case and 1 for any other non-empty text. An empty setting
    // leaves it as it was.
    if (a_poswebapistatus->HCC_ENABLE_SSL[0] != '\0') {
        a_posusbfind->lTls = strcasecmp(a_poswebapistatus->HCC_ENABLE_SSL, "on") == 0 ? 2 : 1;
    }
}

// The record is started, then completed from the model, and only then given its mDNS need.
// lMdnsNeeded is 1 when ETH0_IP_MODE is OFF or STATIC (any case) and 2 otherwise.
void BuildEther(OsUsbFind *a_posusbfind, const OsWebApiStatus *a_poswebapistatus, const char *a_szHostName,
                COsDeviceList *a_posdevicelistConfig)
{
    StartNetRecord(a_posusbfind, a_poswebapistatus, OS_USBWIRE_ETHER, a_szHostName);
    Complete(a_posusbfind, a_posdevicelistConfig);
    static const char *const s_aszNoMdns[] = {"OFF", "STATIC"};
    a_posusbfind->lMdnsNeeded = IsOneOf(a_poswebapistatus->ETH0_IP_MODE, s_aszNoMdns, true) ? 1 : 2;
    const char *pszAddress = StatusAddress(a_poswebapistatus->ETH0_IP_ADDRESS);
    // A host name found for the Ethernet address goes into ipdns and sets lMdnsNeeded to 1,
    // whatever the IP mode said.
    if (pszAddress[0] != '\0' && LookUpHostName(a_posusbfind, OS_USBWIRE_ETHER, pszAddress)) {
        a_posusbfind->lMdnsNeeded = 1;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> iEth0CarrierDetected is <%d>", a_poswebapistatus->ETH0_CARRIER_DETECTED);
}

void BuildWifi(OsUsbFind *a_posusbfind, const OsWebApiStatus *a_poswebapistatus, const char *a_szHostName,
               COsDeviceList *a_posdevicelistConfig)
{
    StartNetRecord(a_posusbfind, a_poswebapistatus, OS_USBWIRE_WIFI, a_szHostName);
    Complete(a_posusbfind, a_posdevicelistConfig);
    static const char *const s_aszNoMdns[] = {"OFF", "AP", "STATIC"};
    const char *pszAddress = StatusAddress(a_poswebapistatus->WIFI_IP_ADDRESS);
    // The access-point test uses the checked address, so an address refused by StatusAddress is ""
    // and never matches.
    bool blNoMdns = a_poswebapistatus->WIFI_MODE[0] != '\0' ? IsOneOf(a_poswebapistatus->WIFI_MODE, s_aszNoMdns, true)
                                                            : a_poswebapistatus->WIFI_ESSID[0] == '\0' ||
                                                                  IsOneOf(pszAddress, s_aszAccessPointAddresses, false);
    a_posusbfind->lMdnsNeeded = blNoMdns ? 1 : 2;
    if (pszAddress[0] != '\0' && LookUpHostName(a_posusbfind, OS_USBWIRE_WIFI, pszAddress)) {
        a_posusbfind->lMdnsNeeded = 1;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> szWifiMode is <%s>", a_poswebapistatus->WIFI_MODE);
}

// Copies the Ethernet record when the status has a canonical Ethernet address and that record has
// non-zero IDs; otherwise does the same with Wi-Fi. When neither qualifies, the static-IP slot is
// left as allocated.
void BuildStaticip(OsUsbFindArray *a_posusbfindarray, const OsWebApiStatus *a_poswebapistatus,
                   COsDeviceList *a_posdevicelistConfig, const char *a_szAddress)
{
    const OsUsbFind *posusbfindEther = &a_posusbfindarray->aosusbfind[OS_USBWIRE_ETHER];
    const OsUsbFind *posusbfindWifi = &a_posusbfindarray->aosusbfind[OS_USBWIRE_WIFI];
    const char *pszEther = StatusAddress(a_poswebapistatus->ETH0_IP_ADDRESS);
    const char *pszWifi = StatusAddress(a_poswebapistatus->WIFI_IP_ADDRESS);
    const OsUsbFind *posusbfindFrom = nullptr;
    const char *pszFrom = "";
    const char *pszLine = "";
    if (pszEther[0] != '\0' && posusbfindEther->lVid != 0 && posusbfindEther->lPid != 0) {
        posusbfindFrom = posusbfindEther;
        pszFrom = pszEther;
        pszLine = "usbpnp>>> going with static ether...";
    } else if (pszWifi[0] != '\0' && posusbfindWifi->lVid != 0 && posusbfindWifi->lPid != 0) {
        posusbfindFrom = posusbfindWifi;
        pszFrom = pszWifi;
        pszLine = "usbpnp>>> going with static wifi...";
    } else {
        return;
    }
    OsUsbFind *posusbfind = &a_posusbfindarray->aosusbfind[OS_USBWIRE_STATICIP];
    // The whole record is copied, so the fields merged from the model carry over before the wire
    // is changed.
    memcpy(posusbfind, posusbfindFrom, sizeof(*posusbfind));
    posusbfind->eosusbwire = OS_USBWIRE_STATICIP;
    posusbfind->blPresent = 1;
    if (a_szAddress[0] != '\0') {
        SetRecordText(posusbfind->szIpdns, sizeof(posusbfind->szIpdns), a_szAddress);
    }
    // When ipv4 is set and equals ipdns, a host-name lookup on the source wire is tried. If it
    // finds nothing, ipdns is set to the caller's address, which empties it when none was given.
    if (posusbfind->szIpv4[0] != '\0' && strcmp(posusbfind->szIpv4, posusbfind->szIpdns) == 0 &&
        !LookUpHostName(posusbfind, posusbfindFrom->eosusbwire, pszFrom)) {
        SetRecordText(posusbfind->szIpdns, sizeof(posusbfind->szIpdns), a_szAddress);
    }
    // Only reached after StatusHostName accepted a non-empty name, so the host name is one that
    // passed IsHostName.
    SetRecordText(posusbfind->szHostName, sizeof(posusbfind->szHostName), a_poswebapistatus->HostName);
    // Completed again, now under the static-IP wire, which may match a different model than the
    // source wire did.
    if (Complete(posusbfind, a_posdevicelistConfig)) {
        OS_LOG_DEBUG(4, "%s", pszLine);
    }
}

// The document in its tracked buffer, bounded so that the closing tag
// always fits.
struct ListText {
    // The buffer is OS_DEVICELIST_TEXTSIZE bytes and always holds a terminated text.
    char *psz;
    // Characters written so far, without the terminator.
    size_t sizetLength;
};

// A piece is added whole or not at all. Example: size 100, length 80, a 7-byte piece and the
// default 14-byte reserve give 101, so it is refused. The closing tag is added with a reserve of
// 1, using what was kept for it.
bool ListAppend(ListText *a_plisttext, const char *a_szPiece, size_t a_sizetKeep = sizeof(kListEnd))
{
    size_t sizetPiece = strlen(a_szPiece);
    if (a_plisttext->sizetLength + sizetPiece + a_sizetKeep > OS_DEVICELIST_TEXTSIZE) {
        return false;
    }
    // The terminator is copied too, so the text stays terminated after each append.
    memcpy(a_plisttext->psz + a_plisttext->sizetLength, a_szPiece, sizetPiece + 1);
    a_plisttext->sizetLength += sizetPiece;
    return true;
}

// An empty block adds nothing and counts as success. A tab is added first when the text so far
// ends with a line break.
bool ListAppendBlock(ListText *a_plisttext, const char *a_szBlock)
{
    if (a_szBlock[0] == '\0') {
        return true;
    }
    if (a_plisttext->sizetLength > 0 && a_plisttext->psz[a_plisttext->sizetLength - 1] == '\n' &&
        !ListAppend(a_plisttext, "\t")) {
        return false;
    }
    return ListAppend(a_plisttext, a_szBlock);
}

// False when the writer cannot fit the record into a block.
bool WriteBlock(const OsUsbFind *a_posusbfind, char *a_szBlock)
{
    // The whole buffer, spare included, is cleared first, but the writer is given only kBlockSize.
    // This leaves the spare free for the edits made afterwards.
    memset(a_szBlock, 0, kBlockSize + kBlockSpare);
    return COsDeviceList::CreateDeviceList(nullptr, false, a_posusbfind, a_szBlock, kBlockSize, nullptr, false, false,
                                           nullptr, true, false) != nullptr;
}

// Every listed line is replaced by nothing, within the block's full size including the spare.
template <size_t N>
void DeleteLines(char *a_szBlock, const char *const (&a_aszLines)[N])
{
    for (const char *pszLine : a_aszLines) {
        SStrReplace(a_szBlock, kBlockSize + kBlockSpare, pszLine, "", true);
    }
}

// Tags are built from the name. The longest name used here, "nicfriendlyname", needs 19 bytes with
// "</" and ">", well inside 32.
void SetElement(char *a_szBlock, const char *a_szName, const char *a_szValue)
{
    char szBegin[32];
    char szEnd[32];
    SStrPrintf(szBegin, sizeof(szBegin), "<%s>", a_szName);
    SStrPrintf(szEnd, sizeof(szEnd), "</%s>", a_szName);
    OsXmlSetTagValue(a_szBlock, kBlockSize + kBlockSpare, szBegin, szEnd, a_szValue);
}

// Each named element is set to the empty value. The resulting empty lines are removed later by
// DeleteLines.
template <size_t N>
void EmptyElements(char *a_szBlock, const char *const (&a_aszNames)[N])
{
    for (const char *pszName : a_aszNames) {
        SetElement(a_szBlock, pszName, "");
    }
}

// Every USB product of the scanner's model folder, without serial number
// or device file: the filter then takes whichever of them is plugged in.
bool AppendUsbPart(ListText *a_plisttext, const OsUsbFindArray *a_posusbfindarray, COsDeviceList *a_posdevicelistConfig)
{
    // The first slot on the USB wire is used. With no configured list, no such slot, or no model
    // folder, nothing is added and the call still succeeds.
    const OsUsbFind *posusbfindUsb = nullptr;
    for (const OsUsbFind &osusbfind : a_posusbfindarray->aosusbfind) {
        if (osusbfind.eosusbwire == OS_USBWIRE_USB) {
            posusbfindUsb = &osusbfind;
            break;
        }
    }
    if (a_posdevicelistConfig == nullptr || posusbfindUsb == nullptr || posusbfindUsb->szFolder[0] == '\0') {
        return true;
    }
    // One block buffer on the heap, reused for every product of the folder.
    auto pszBlock = std::make_unique<char[]>(kBlockSize + kBlockSpare);
    // GetFirst locks the list; the guard made next keeps it in scope until every return of the
    // walk.
    const OsUsbFind *posusbfind = a_posdevicelistConfig->GetFirst(kOwnerCreate, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelistConfig);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelistConfig->GetNext(posusbfind)) {
        // Only USB records of the same model folder are taken.
        if (posusbfind->eosusbwire != OS_USBWIRE_USB || strcmp(posusbfind->szFolder, posusbfindUsb->szFolder) != 0) {
            continue;
        }
        // A product that does not fit its block, or a list that runs out of room, ends the walk
        // with false, and the caller then drops the whole list.
        if (!WriteBlock(posusbfind, pszBlock.get())) {
            return false;
        }
        DeleteLines(pszBlock.get(), s_aszUsbEmptyLines);
        if (!ListAppendBlock(a_plisttext, pszBlock.get())) {
            return false;
        }
    }
    return true;
}

bool AppendNetRecord(ListText *a_plisttext, const OsWebApiStatus *a_poswebapistatus, const OsUsbFind *a_posusbfind,
                     char *a_szBlock)
{
    // A heap copy of the record, so that the static-IP address and other edits never reach the
    // caller's array.
    auto posusbfind = std::make_unique<OsUsbFind>(*a_posusbfind);
    bool blStaticip = posusbfind->eosusbwire == OS_USBWIRE_STATICIP;
    if (blStaticip) {
        // Written through the record, so that the writer escapes it; the
        // writer leaves out a static-IP record without an address.
        const char *pszAddress = StatusAddress(a_poswebapistatus->ETH0_IP_ADDRESS);
        if (pszAddress[0] == '\0') {
            pszAddress = StatusAddress(a_poswebapistatus->WIFI_IP_ADDRESS);
        }
        SetRecordText(posusbfind->szIpdns, sizeof(posusbfind->szIpdns), pszAddress);
        SetRecordText(posusbfind->szIpv4, sizeof(posusbfind->szIpv4), pszAddress);
    }
    if (!WriteBlock(posusbfind.get(), a_szBlock)) {
        return false;
    }
    // The tls element follows the scanner's current setting: "on" when it reads on in any case,
    // "off" for any other non-empty value.
    if (a_poswebapistatus->HCC_ENABLE_SSL[0] != '\0') {
        SetElement(a_szBlock, "tls", strcasecmp(a_poswebapistatus->HCC_ENABLE_SSL, "on") == 0 ? "on" : "off");
    }
    // Access point means a Wi-Fi record whose WIFI_MODE contains "AP" anywhere, matched
    // case-sensitively.
    bool blAccessPoint =
        posusbfind->eosusbwire == OS_USBWIRE_WIFI && strstr(a_poswebapistatus->WIFI_MODE, "AP") != nullptr;
    if (blAccessPoint) {
        // "true" is longer than the empty value it replaces, one of the edits kBlockSpare leaves
        // room for.
        SetElement(a_szBlock, "ssidadhoc", "true");
        EmptyElements(a_szBlock, s_aszEmptiedAccessPoint);
    } else if (!blStaticip) {
        EmptyElements(a_szBlock, s_aszEmptied);
    }
    // Run after the edits, so that elements just emptied are removed along with those the writer
    // left empty.
    DeleteLines(a_szBlock, s_aszUsbEmptyLines);
    DeleteLines(a_szBlock, s_aszNetEmptyLines);
    return ListAppendBlock(a_plisttext, a_szBlock);
}

// Walks slots 1 to 16 in index order and appends each slot whose wire is a network wire. One block
// buffer is shared, and WriteBlock clears it for each record.
bool AppendNetPart(ListText *a_plisttext, const OsWebApiStatus *a_poswebapistatus,
                   const OsUsbFindArray *a_posusbfindarray)
{
    auto pszBlock = std::make_unique<char[]>(kBlockSize + kBlockSpare);
    for (int l = 1; l < OS_WEBAPI_WIRES; ++l) {
        const OsUsbFind *posusbfind = &a_posusbfindarray->aosusbfind[l];
        if (OsUsbIsNetWire(posusbfind->eosusbwire) &&
            !AppendNetRecord(a_plisttext, a_poswebapistatus, posusbfind, pszBlock.get())) {
            return false;
        }
    }
    return true;
}

} // namespace

// Null or empty JSON returns true and leaves the record untouched. When a_blClear is false,
// members outside the chosen key set keep their earlier values.
bool COsWebApi::ParseSystemStatus(const char *a_szJson, OsWebApiStatus *a_poswebapistatus, bool a_blClear)
{
    if (a_szJson == nullptr || a_szJson[0] == '\0') {
        return true;
    }
    if (a_poswebapistatus == nullptr) {
        OS_LOG(1, "usbpnp>>> ParseSystemStatus: no status record...");
        return false;
    }
    if (a_blClear) {
        memset(a_poswebapistatus, 0, sizeof(*a_poswebapistatus));
    }
    std::unique_ptr<COsJson> posjson(new (std::nothrow) COsJson());
    if (posjson == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        return false;
    }
    if (!posjson->Load(a_szJson)) {
        OS_LOG(1, "usbpnp>>> Load failed...<%s>", a_szJson);
        return false;
    }
    // The settings answer nests every key under "SystemStatus"; the status
    // answer gives only the scanner's identity, under "Status".
    bool blSystemStatus = strstr(a_szJson, "SystemStatus") != nullptr;
    // In a status answer only the rows marked as identity are read; in a settings answer every row
    // is read. Each row read is written even when its key is missing.
    for (const StatusField &statusfield : s_astatusfield) {
        if (!blSystemStatus && !statusfield.blIdentity) {
            continue;
        }
        char szKey[64];
        // For example "SystemStatus.WIFI_MODE" or "Status.HostName". The longest name,
        // ETH0_CARRIER_DETECTED, makes a 34-character key, inside 64.
        SStrPrintf(szKey, sizeof(szKey), "%s.%s", blSystemStatus ? "SystemStatus" : "Status", statusfield.szName);
        // A missing key gives an empty value, so a Text member becomes empty.
        WebApiSetField(a_poswebapistatus, statusfield, WebApiValue(posjson.get(), szKey));
    }
    return true;
}

// The caller's address may be empty, a canonical IPv4 address or a host name; anything else
// returns null before any memory is taken.
OsUsbFindArray *COsWebApi::BuildOsUsbFindArray(const OsWebApiStatus *a_poswebapistatus,
                                               COsDeviceList *a_posdevicelistConfig, const char *a_szAddress)
{
    const char *pszAddress = a_szAddress != nullptr ? a_szAddress : "";
    if (a_poswebapistatus == nullptr) {
        OS_LOG(1, "usbpnp>>> BuildOsUsbFindArray: no status record...");
        return nullptr;
    }
    if (pszAddress[0] != '\0' && !OsPlatDnsIsCanonicalIpv4(pszAddress) && !IsHostName(pszAddress)) {
        OS_LOG(1, "usbpnp>>> refusing the scanner address...<%s>", pszAddress);
        return nullptr;
    }
    // Freed by the caller with OsMemFree.
    auto *posusbfindarray = static_cast<OsUsbFindArray *>(OsMemAlloc(sizeof(OsUsbFindArray), __FILE__, __LINE__, 0));
    if (posusbfindarray == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> iUsbHostConnected is <%d>", a_poswebapistatus->USB_HOST_CONNECTED);
    OsUsbFind *posusbfindUsb = &posusbfindarray->aosusbfind[OS_USBWIRE_USB];
    // The USB slot is built for every status, whatever else the scanner reports.
    StartRecord(posusbfindUsb, a_poswebapistatus, OS_USBWIRE_USB);
    Complete(posusbfindUsb, a_posdevicelistConfig);
    const char *pszHostName = StatusHostName(a_poswebapistatus);
    // Without an acceptable host name, only the USB slot is filled and the array is returned.
    if (pszHostName[0] == '\0') {
        return posusbfindarray;
    }
    BuildEther(&posusbfindarray->aosusbfind[OS_USBWIRE_ETHER], a_poswebapistatus, pszHostName, a_posdevicelistConfig);
    BuildWifi(&posusbfindarray->aosusbfind[OS_USBWIRE_WIFI], a_poswebapistatus, pszHostName, a_posdevicelistConfig);
    // Runs last because it copies the Ethernet or Wi-Fi record built just above.
    BuildStaticip(posusbfindarray, a_poswebapistatus, a_posdevicelistConfig, pszAddress);
    return posusbfindarray;
}

char *COsWebApi::CreateDeviceList(const OsWebApiStatus *a_poswebapistatus, const OsUsbFindArray *a_posusbfindarray,
                                  COsDeviceList *a_posdevicelistConfig)
{
    // With no status given, every status test reads an empty, all-zero record.
    static const OsWebApiStatus s_oswebapistatusEmpty{};
    const OsWebApiStatus *poswebapistatus = a_poswebapistatus != nullptr ? a_poswebapistatus : &s_oswebapistatusEmpty;
    ListText listtext{static_cast<char *>(OsMemAlloc(OS_DEVICELIST_TEXTSIZE, __FILE__, __LINE__, 0)), 0};
    if (listtext.psz == nullptr) {
        OS_LOG(1, "OsMemAlloc failed...");
        return nullptr;
    }
    ListAppend(&listtext, "<devicelist>\r\n\t");
    // A null array gives only the opening and closing tags. If either part fails, the partial text
    // is freed and null is returned.
    if (a_posusbfindarray != nullptr && (!AppendUsbPart(&listtext, a_posusbfindarray, a_posdevicelistConfig) ||
                                         !AppendNetPart(&listtext, poswebapistatus, a_posusbfindarray))) {
        // A cut list would be taken as the whole filter.
        OS_LOG(1, "usbpnp>>> COsWebApi::CreateDeviceList: the list does not fit...%zu", listtext.sizetLength);
        OsMemFree(listtext.psz, __FILE__, __LINE__, 0);
        return nullptr;
    }
    // A reserve of 1 covers only the terminator; the space kept by every earlier append is what
    // lets the tag fit here.
    ListAppend(&listtext, kListEnd, 1);
    // With no blocks, the opening's tab sits before the closing tag. The replace removes it,
    // giving "<devicelist>\r\n</devicelist>".
    SStrReplace(listtext.psz, OS_DEVICELIST_TEXTSIZE, "\t</devicelist>", kListEnd, false);
    return listtext.psz;
}
