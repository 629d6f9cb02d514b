/*
 * Fills, merges and prints OsUsbFind device records. OsUsbFindSet overwrites only fields given a
 * nonzero number or non-empty text, and OsUsbFindMerge passes every field of a source record
 * through it, so blank source fields keep the target's values. A surprise-removal flag is paired
 * with a countdown read from configuration, which forgives a set number of flagged checks before a
 * removal is reported. OsUsbFindDump formats a fixed table of rows to the log in debug mode, and
 * also to standard output when the application setting contains "vuxtxt". Helpers also name wire
 * values and pick a USB version from a read alignment.
 */
#include "os_cosusbfind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"

namespace {

// Indexed by wire value; the spellings are the names the logs have always
// carried.
const char *const s_aszWireName[] = {
    "OS_USBWIRE_UNDEFINED", "OS_USBWIRE_USB",     "OS_USBWIRE_ETHER",    "OS_USBWIRE_3",
    "OS_USBWIRE_WIFI",      "OS_USBWIRE_5",       "OS_USBWIRE_6",        "OS_USBWIRE_7",
    "OS_USBPIPE_1394",      "OS_USBPIPE_9",       "OS_USBPIPE_10",       "OS_USBPIPE_11",
    "OS_USBPIPE_12",        "OS_USBPIPE_13",      "OS_USBPIPE_14",       "OS_USBPIPE_15",
    "OS_USBPIPE_STATICIP",  "OS_USBPIPE_LAST",
};
// Every value that OsUsbWireName accepts, from 0 through OS_USBWIRE_LAST, therefore has a name.
static_assert(sizeof(s_aszWireName) / sizeof(s_aszWireName[0]) == OS_USBWIRE_LAST + 1, "one name per wire value");

// Returned for negative values or values above OS_USBWIRE_LAST.
constexpr char kWireUnknown[] = "(unknown)";
constexpr char kStaticipDenied[] = "Denied attempt to set surprise removal on staticip...";
// One line buffer per dump, reused for every row.
constexpr size_t kDumpLineSize = 2048;

// Zero means "not given", so OsUsbFindSet can never set a field back to zero. Example: a_lVid of 0
// leaves the stored VID as it was. A null pointer counts as zero in the same way.
template <typename T>
void SetNumber(T &a_tField, T a_tValue)
{
    if (a_tValue != 0) {
        a_tField = a_tValue;
    }
}

// A block whose first byte is zero counts as not given.
void SetBlock(uint8_t *a_pu8Field, const void *a_pvValue, size_t a_sizetField)
{
    // When given, the full field size is read from the source, so the source must be at least that
    // long. memmove permits source and field to overlap.
    if (a_pvValue != nullptr && *static_cast<const uint8_t *>(a_pvValue) != 0) {
        memmove(a_pu8Field, a_pvValue, a_sizetField);
    }
}

using PFNDUMPLINE = int (*)(char *, size_t, const char *, const OsUsbFind *);

// One row per dump line: the log's format, standard output's format, and
// the values both print. Standard output's wire and adapter lines print
// fewer values; the extra trailing ones are ignored by the formatter.
struct DumpLine {
    const char *szLog;
    const char *szOut;
    PFNDUMPLINE pfnFormat;
};

// The row order is the print order of both dumps, and a newly dumped field needs its own row here.
const DumpLine s_adumpline[] = {
    {"eosusbwire.................................%s %d", "eosusbwire..............................%s",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         // Prints the wire name and the announced flag. The standard-output format has no %d, so
         // the flag appears only in the log.
         return SStrPrintf(a_sz, a_sizet, a_szFormat, OsUsbWireName(a_p->eosusbwire), a_p->blAnnounced);
     }},
    {"Mdns/Service/Host..........................<%s> <%s> <%s>",
     "Mdns/Service/Host.......................<%s> <%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szMdnsName, a_p->szService, a_p->szHostName);
     }},
    {"DeviceFriendly/Friendly....................<%s>", "DeviceFriendly..........................<%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szDeviceFriendlyName);
     }},
    {"Group/Type/Integrated......................<%s> <%s> <%s>",
     "Group/Type/Integrated...................<%s> <%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szGroup, a_p->szDeviceType, a_p->szFlatbedIntegrated);
     }},
    {"Mfg/Mdl....................................<%s> <%s>", "Mfg/Mdl.................................<%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szMfg, a_p->szMdl);
     }},
    {"Model/Folder/Directory.....................<%s> <%s> <%s>",
     "Model/Folder/Directory..................<%s> <%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szModelName, a_p->szFolder, a_p->szDirectory);
     }},
    {"Serial/USB Serial/Net Serial/Minimum.......<%s> <%s> <%s> <%s> <%s>",
     "Serial/USB Serial/Net SN/Min SN/Max.....<%s> <%s> <%s> <%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szSerialNumber, a_p->szUsbSerialNumber,
                           a_p->szNetSerialNumber, a_p->szMinimumSerialNumber, a_p->szMaximumSerialNumber);
     }},
    {"Version/VID/PID/Rev........................0x%x 0x%04x 0x%04x 0x%04x",
     "Version/VID/PID/Rev.....................0x%x 0x%04x 0x%04x 0x%04x",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         // Masking keeps four hex digits for negative values. Example: a VID of -1 prints as
         // 0xffff.
         return SStrPrintf(a_sz, a_sizet, a_szFormat, static_cast<unsigned>(a_p->eosusbversion),
                           static_cast<unsigned>(a_p->lVid) & 0xffffU, static_cast<unsigned>(a_p->lPid) & 0xffffU,
                           a_p->lRev & 0xffffU);
     }},
    {"Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...%d <%s>/<%s> <%s>/<%s>/<%s>",
     "Adapter/IPv4/IPv6/LockIn/LockOut........%u <%s> <%s> <%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         // The standard-output format has five slots, so the event port appears only in the log.
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->lAdapterIndex, a_p->szIpv4, a_p->szIpv6,
                           a_p->szLockPortIn, a_p->szLockPortOut, a_p->szEventPortIn);
     }},
    {"Suffix/Description/Friendly/MTU............<%s> <%s> <%s> %d",
     "Suffix/Description/Friendly/MTU.........<%s> <%s> <%s> %u",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szDnsSuffix, a_p->szNicDescription,
                           a_p->szNicFriendlyName, a_p->lMtu);
     }},
    {"SSID/SSIDHEX...............................<%s> <%s>", "SSID/SSIDHEX............................<%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->osusbssid.szSsid, a_p->osusbssid.szHex);
     }},
    {"Priority/Weight/TTL........................%d %d %d", "Priority/Weight/TTL.....................%u %u %u",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, static_cast<unsigned>(a_p->u16Priority),
                           static_cast<unsigned>(a_p->u16Weight), a_p->lTtl);
     }},
    {"Resource (flatbed).........................<%s> <%s> <%s>",
     "Resource (flatbed)......................<%s> <%s> <%s>",
     [](char *a_sz, size_t a_sizet, const char *a_szFormat, const OsUsbFind *a_p) {
         return SStrPrintf(a_sz, a_sizet, a_szFormat, a_p->szResourceModelName, a_p->szResourceDeviceType,
                           a_p->szResourceDeviceFilename);
     }},
};

// %.*s takes an explicit length because the last TXT string may run to the end of the block
// without a terminator.
constexpr char kTxtLog[] = "Text.......................................%.*s";
constexpr char kTxtOut[] = "Text....................................%.*s\r\n";

// Calls a_fn with each TXT string; a full block has no empty string after
// its last entry, so the walk also ends at the block's end.
template <typename FN>
void ForEachTxt(const OsUsbFind *a_posusbfind, FN a_fn)
{
    // Example: a block holding "a=1", NUL, "b=2", NUL, NUL calls a_fn with (3,"a=1") and then
    // (3,"b=2"), and stops at the empty string.
    const char *pszTxt = a_posusbfind->szTxt;
    const char *pszEnd = pszTxt + sizeof(a_posusbfind->szTxt);
    while (pszTxt < pszEnd && *pszTxt != '\0') {
        size_t sizetLength = strnlen(pszTxt, static_cast<size_t>(pszEnd - pszTxt));
        a_fn(static_cast<int>(sizetLength), pszTxt);
        // Adding 1 skips the terminator. A string that fills the block steps one past pszEnd,
        // which the loop test catches.
        pszTxt += sizetLength + 1;
    }
}

void DumpToLog(const char *a_szTitle, const OsUsbFind *a_posusbfind)
{
    OS_LOG(OS_LOGLEVEL_INFO, "*** %s ***", a_szTitle);
    char szLine[kDumpLineSize];
    for (const DumpLine &dumpline : s_adumpline) {
        dumpline.pfnFormat(szLine, sizeof(szLine), dumpline.szLog, a_posusbfind);
        OS_LOG(OS_LOGLEVEL_INFO, "%s", szLine);
    }
    ForEachTxt(a_posusbfind, [](int a_lLength, const char *a_szTxt) {
        OS_LOG(OS_LOGLEVEL_INFO, kTxtLog, a_lLength, a_szTxt);
    });
}

// Line by line under the stream's lock, so that the record still comes out
// in one piece and a block full of short TXT strings needs no big buffer.
void DumpToStdout(const char *a_szTitle, const OsUsbFind *a_posusbfind)
{
    char szLine[kDumpLineSize];
    // stdout stays locked across all the rows, so other threads cannot interleave their output
    // into the record.
    flockfile(stdout);
    fprintf(stdout, "\r\n*** %s ***\r\n", a_szTitle);
    for (const DumpLine &dumpline : s_adumpline) {
        dumpline.pfnFormat(szLine, sizeof(szLine), dumpline.szOut, a_posusbfind);
        fprintf(stdout, "%s\r\n", szLine);
    }
    ForEachTxt(a_posusbfind,
               [](int a_lLength, const char *a_szTxt) { fprintf(stdout, kTxtOut, a_lLength, a_szTxt); });
    // Flushing before the unlock puts the whole record out while the lock is still held.
    fflush(stdout);
    funlockfile(stdout);
}

} // namespace

const char *OsUsbWireName(int32_t a_eosusbwire)
{
    if (a_eosusbwire < 0 || a_eosusbwire > OS_USBWIRE_LAST) {
        return kWireUnknown;
    }
    return s_aszWireName[a_eosusbwire];
}

// Null or empty values leave the field unchanged. Otherwise at most size-1 characters are copied
// and the rest is zero-filled, so the field is always terminated and holds no stale tail. Example:
// a field of 8 with "printer01" ends up as "printer" followed by one zero byte.
void OsUsbFieldSet(char *a_szField, size_t a_sizetField, const char *a_szValue)
{
    if (a_szField == nullptr || a_sizetField == 0 || a_szValue == nullptr || a_szValue[0] == '\0') {
        return;
    }
    // The value may lie inside the record, even inside this field.
    size_t sizetLength = strnlen(a_szValue, a_sizetField - 1);
    memmove(a_szField, a_szValue, sizetLength);
    memset(a_szField + sizetLength, 0, a_sizetField - sizetLength);
}

// Each parameter follows the zero-or-empty-means-unchanged rule, so a caller passes only the
// fields it wants to change.
bool OsUsbFindSet(OsUsbFind *a_posusbfind, EOSUSBWIRE a_eosusbwire, const char *a_szGroup, const char *a_szModelName,
                  const char *a_szSerialNumber, size_t a_sizetMaxChunkSize, OsUsbInfo *a_posusbinfo,
                  int32_t a_eosusbversion, int32_t a_lVid, int32_t a_lPid, const uint8_t *a_pu8Firewire,
                  int32_t a_eosusbconnection, const char *a_szAddress, const char *a_szDevicefilename,
                  const char *a_szDeviceType, const char *a_szFlatbedIntegrated, uint32_t a_u32Flags,
                  uint8_t a_blSimDefault, int32_t a_lEvent, uint8_t a_blAnnounced, const char *a_szDeviceFriendlyName,
                  const char *a_szFolder, const char *a_szMfg, const char *a_szMdl, uint8_t a_blPresent,
                  uint8_t a_blFound, const char *a_szDirectory, const char *a_szResourceModelName,
                  const char *a_szResourceDeviceType, const char *a_szResourceDeviceFilename, uint32_t a_lAdapterIndex,
                  const char *a_szDnsSuffix, const char *a_szNicDescription, const char *a_szNicFriendlyName,
                  const char *a_szNicGuid, const OsUsbSsid *a_posusbssid, const char *a_szSsidAdhoc, uint32_t a_lMtu,
                  const char *a_szIpdns, const char *a_szIpv4, const char *a_szIpv6, const uint8_t *a_pu8Ipv4,
                  const uint8_t *a_pu8Ipv6, const char *a_szLockPortIn, const char *a_szLockPortOut,
                  const char *a_szEventPortIn, const char *a_szService, uint32_t a_lTtl, const char *a_szHostName,
                  const char *a_szMdnsName, uint16_t a_u16Priority, uint16_t a_u16Weight,
                  const char *a_szNetSerialNumber, const char *a_szTxt, uint8_t a_blStaticipPresent, int32_t a_lTls,
                  int32_t a_lMdnsNeeded, uint32_t a_lRev, const char *a_szUsbSerialNumber,
                  const char *a_szMinimumSerialNumber, const char *a_szMaximumSerialNumber, uint32_t a_u32LastSeenLow,
                  uint32_t a_u32LastSeenHigh)
{
    if (a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return false;
    }
    OsUsbFind *p = a_posusbfind;
    SetNumber(p->eosusbwire, a_eosusbwire);
    OsUsbFieldSet(p->szGroup, a_szGroup);
    OsUsbFieldSet(p->szModelName, a_szModelName);
    // szSerialNumber is written three times in order: the plain serial first, then the net serial,
    // then the USB serial, and each non-empty later value wins. Example: plain "A", net "B" and an
    // empty USB serial leave "B".
    OsUsbFieldSet(p->szSerialNumber, a_szSerialNumber);
    SetNumber(p->sizetMaxChunkSize, a_sizetMaxChunkSize);
    SetNumber<OsUsbInfo *>(p->posusbinfo, a_posusbinfo);
    SetNumber(p->eosusbversion, a_eosusbversion);
    SetNumber(p->lVid, a_lVid);
    SetNumber(p->lPid, a_lPid);
    // Unlike SetBlock, a non-null firewire block is copied even when all its bytes are zero.
    if (a_pu8Firewire != nullptr) {
        memmove(p->u8Firewire, a_pu8Firewire, sizeof(p->u8Firewire));
    }
    SetNumber(p->eosusbconnection, a_eosusbconnection);
    OsUsbFieldSet(p->szAddress, a_szAddress);
    OsUsbFieldSet(p->szDevicefilename, a_szDevicefilename);
    OsUsbFieldSet(p->szDeviceType, a_szDeviceType);
    OsUsbFieldSet(p->szFlatbedIntegrated, a_szFlatbedIntegrated);
    SetNumber(p->u32Flags, a_u32Flags);
    SetNumber(p->blSimDefault, a_blSimDefault);
    SetNumber(p->lEvent, a_lEvent);
    SetNumber(p->blAnnounced, a_blAnnounced);
    OsUsbFieldSet(p->szDeviceFriendlyName, a_szDeviceFriendlyName);
    OsUsbFieldSet(p->szFolder, a_szFolder);
    OsUsbFieldSet(p->szMfg, a_szMfg);
    OsUsbFieldSet(p->szMdl, a_szMdl);
    SetNumber(p->blPresent, a_blPresent);
    SetNumber(p->blFound, a_blFound);
    OsUsbFieldSet(p->szDirectory, a_szDirectory);
    OsUsbFieldSet(p->szResourceModelName, a_szResourceModelName);
    OsUsbFieldSet(p->szResourceDeviceType, a_szResourceDeviceType);
    OsUsbFieldSet(p->szResourceDeviceFilename, a_szResourceDeviceFilename);
    SetNumber(p->lAdapterIndex, a_lAdapterIndex);
    OsUsbFieldSet(p->szDnsSuffix, a_szDnsSuffix);
    OsUsbFieldSet(p->szNicDescription, a_szNicDescription);
    OsUsbFieldSet(p->szNicFriendlyName, a_szNicFriendlyName);
    OsUsbFieldSet(p->szNicGuid, a_szNicGuid);
    // The SSID struct is replaced as a whole, and only when its hex text is non-empty.
    if (a_posusbssid != nullptr && a_posusbssid->szHex[0] != '\0') {
        memmove(&p->osusbssid, a_posusbssid, sizeof(p->osusbssid));
    }
    OsUsbFieldSet(p->szSsidAdhoc, a_szSsidAdhoc);
    SetNumber(p->lMtu, a_lMtu);
    OsUsbFieldSet(p->szIpdns, a_szIpdns);
    OsUsbFieldSet(p->szIpv4, a_szIpv4);
    OsUsbFieldSet(p->szIpv6, a_szIpv6);
    // An address block whose first byte is zero is treated as not given.
    SetBlock(p->u8Ipv4, a_pu8Ipv4, sizeof(p->u8Ipv4));
    SetBlock(p->u8Ipv6, a_pu8Ipv6, sizeof(p->u8Ipv6));
    OsUsbFieldSet(p->szLockPortIn, a_szLockPortIn);
    OsUsbFieldSet(p->szLockPortOut, a_szLockPortOut);
    OsUsbFieldSet(p->szEventPortIn, a_szEventPortIn);
    OsUsbFieldSet(p->szService, a_szService);
    SetNumber(p->lTtl, a_lTtl);
    OsUsbFieldSet(p->szHostName, a_szHostName);
    OsUsbFieldSet(p->szMdnsName, a_szMdnsName);
    SetNumber(p->u16Priority, a_u16Priority);
    SetNumber(p->u16Weight, a_u16Weight);
    OsUsbFieldSet(p->szNetSerialNumber, a_szNetSerialNumber);
    OsUsbFieldSet(p->szSerialNumber, a_szNetSerialNumber);
    // The TXT block is copied as a whole, and only when its first string is non-empty.
    SetBlock(reinterpret_cast<uint8_t *>(p->szTxt), a_szTxt, sizeof(p->szTxt));
    SetNumber(p->blStaticipPresent, a_blStaticipPresent);
    SetNumber(p->lTls, a_lTls);
    SetNumber(p->lMdnsNeeded, a_lMdnsNeeded);
    SetNumber(p->lRev, a_lRev);
    OsUsbFieldSet(p->szUsbSerialNumber, a_szUsbSerialNumber);
    OsUsbFieldSet(p->szSerialNumber, a_szUsbSerialNumber);
    OsUsbFieldSet(p->szMinimumSerialNumber, a_szMinimumSerialNumber);
    OsUsbFieldSet(p->szMaximumSerialNumber, a_szMaximumSerialNumber);
    // The two halves are joined, and only when both are zero is the stored time kept. Example:
    // high 1 and low 2 give 0x100000002.
    if (a_u32LastSeenLow != 0 || a_u32LastSeenHigh != 0) {
        p->u64LastSeen = (static_cast<uint64_t>(a_u32LastSeenHigh) << 32) | a_u32LastSeenLow;
    }
    return true;
}

// Because the setters use memmove, source and target may share memory. u64LastSeen is split into
// halves here, and OsUsbFindSet joins them again.
bool OsUsbFindMerge(OsUsbFind *a_posusbfindTarget, const OsUsbFind *a_posusbfindSource)
{
    if (a_posusbfindSource == nullptr) {
        // With no source, only the target is passed, and OsUsbFindSet's defaults supply every
        // other field.
        return OsUsbFindSet(a_posusbfindTarget);
    }
    const OsUsbFind *s = a_posusbfindSource;
    return OsUsbFindSet(
        a_posusbfindTarget, s->eosusbwire, s->szGroup, s->szModelName, s->szSerialNumber, s->sizetMaxChunkSize,
        s->posusbinfo, s->eosusbversion, s->lVid, s->lPid, s->u8Firewire, s->eosusbconnection, s->szAddress,
        s->szDevicefilename, s->szDeviceType, s->szFlatbedIntegrated, s->u32Flags, s->blSimDefault, s->lEvent,
        s->blAnnounced, s->szDeviceFriendlyName, s->szFolder, s->szMfg, s->szMdl, s->blPresent, s->blFound,
        s->szDirectory, s->szResourceModelName, s->szResourceDeviceType, s->szResourceDeviceFilename,
        s->lAdapterIndex, s->szDnsSuffix, s->szNicDescription, s->szNicFriendlyName, s->szNicGuid, &s->osusbssid,
        s->szSsidAdhoc, s->lMtu, s->szIpdns, s->szIpv4, s->szIpv6, s->u8Ipv4, s->u8Ipv6, s->szLockPortIn,
        s->szLockPortOut, s->szEventPortIn, s->szService, s->lTtl, s->szHostName, s->szMdnsName, s->u16Priority,
        s->u16Weight, s->szNetSerialNumber, s->szTxt, s->blStaticipPresent, s->lTls, s->lMdnsNeeded, s->lRev,
        s->szUsbSerialNumber, s->szMinimumSerialNumber, s->szMaximumSerialNumber,
        static_cast<uint32_t>(s->u64LastSeen), static_cast<uint32_t>(s->u64LastSeen >> 32));
}

void OsUsbFindSetSurpriseRemoval(OsUsbFind *a_posusbfind, bool a_blSurpriseRemoval)
{
    if (a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_posusbfind is null");
        return;
    }
    // A static-IP record refuses to be flagged, but it may still be cleared.
    if (a_blSurpriseRemoval && a_posusbfind->eosusbwire == OS_USBWIRE_STATICIP) {
        OS_LOG(OS_LOGLEVEL_ERROR, kStaticipDenied);
        return;
    }
    a_posusbfind->blSurpriseRemoval = a_blSurpriseRemoval ? 1 : 0;
    if (!a_blSurpriseRemoval) {
        char *pszEnd = nullptr;
        // Clearing the flag re-arms the countdown from configuration. Base 0 accepts decimal, 0x
        // hex and 0-prefixed octal text, and non-numeric text gives 0.
        a_posusbfind->lSurpriseCountdown =
            static_cast<int32_t>(strtol(OsCfgText(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN), &pszEnd, 0));
    }
}

bool OsUsbFindIsSurpriseRemoval(OsUsbFind *a_posusbfind, bool *a_pblForgiven)
{
    if (a_posusbfind == nullptr) {
        return false;
    }
    bool blForgiven = false;
    bool blRemoved = false;
    // The check itself changes the record. Example: with a countdown of 2, the first two flagged
    // checks clear the flag and report forgiven, and a third flagging returns true. After that the
    // flag stays set, so every later call also returns true.
    if (a_posusbfind->blSurpriseRemoval != 0) {
        if (a_posusbfind->lSurpriseCountdown > 0) {
            a_posusbfind->blSurpriseRemoval = 0;
            a_posusbfind->lSurpriseCountdown--;
            blForgiven = true;
        } else {
            blRemoved = true;
        }
    }
    if (a_pblForgiven != nullptr) {
        *a_pblForgiven = blForgiven;
    }
    return blRemoved;
}

void OsUsbFindDump(const char *a_szTitle, const OsUsbFind *a_posusbfind)
{
    // Nothing is printed without a log in debug mode, and a null title prints as empty.
    if (g_poslog == nullptr || g_poslog->IsDebug() == 0 || a_posusbfind == nullptr) {
        return;
    }
    const char *pszTitle = a_szTitle != nullptr ? a_szTitle : "";
    DumpToLog(pszTitle, a_posusbfind);
    if (strstr(OsCfgText(OS_CFGTAG_APPLICATION), "vuxtxt") != nullptr) {
        DumpToStdout(pszTitle, a_posusbfind);
    }
}

int32_t OsUsbVersionFromAlignment(uint32_t a_u32Alignment, const char *a_szPrefix)
{
    // Example: 768 gives USB 2.0, and 32 logs an error yet still gives USB 1.1, as does anything
    // below 512.
    if (a_u32Alignment >= 1024) {
        return OS_USBVERSION_USB30;
    }
    if (a_u32Alignment >= 512) {
        return OS_USBVERSION_USB20;
    }
    if (a_u32Alignment < 64) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sInvalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", a_szPrefix,
               a_u32Alignment);
    }
    return OS_USBVERSION_USB11;
}
