/*
 * Resolves a scanner or host name to a dotted IPv4 text for the connection stack. A name that
 * already is a dotted address is returned as is. With the Ether bit of the monitor mask set, a
 * bare name or a ".local" name is first looked up in net.list, the XML of announced devices, by
 * matching its multicast-DNS name. Otherwise, or when that finds nothing, the platform resolver is
 * asked, bound once per process and remembered in a shared flag. OsUsbTerminateStatic resets the
 * stack's process-wide statics.
 */
#include "os_cosdnsresolver.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "dnsquery.h"
#include "os_coscfg.h"
#include "os_cosfilepath.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_coslinuxtool.h"
#include "usb/monitor/os_cosmonitormask.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbnet.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbpcid.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kBlockSize = 4096;
constexpr size_t kIpv4Size = 64;
// Passed as the wait when reading net.list.
constexpr int32_t kNetListLockTimeout = 10000;

// Shared by every resolver in the process: set once a bind succeeded, so later resolvers skip
// binding; a failed bind leaves it false and the next resolver tries again.
std::atomic<bool> s_blDnsBound{false};

// net.list holds whatever the LAN announces: an instance named like a
// server must not answer for that server. Only multicast-DNS names and
// bare host names are looked up there.
bool IsNetListName(const char *a_szName)
{
    // Examples: "scan1" and "scan1.local" are looked up in net.list, "scan1.example.com" is not,
    // and ".local" alone is not, being no longer than the suffix.
    const char *pszDot = strchr(a_szName, '.');
    if (pszDot == nullptr) {
        return true;
    }
    size_t sizetName = strlen(a_szName);
    constexpr size_t kLocal = sizeof(".local") - 1;
    return sizetName > kLocal && strcasecmp(a_szName + sizetName - kLocal, ".local") == 0;
}

// A tag's value with the CDATA wrapper and the writer's escapes undone;
// empty when missing or too long.
void BlockValue(const char *a_szBlock, const char *a_szBegin, const char *a_szEnd, char *a_szValue, size_t a_sizetValue)
{
    // When the tag is missing the buffer is left as it was; callers pass zeroed buffers, which
    // gives the empty value.
    if (OsXmlGetTagValue(a_szBlock, a_szBegin, a_szEnd, a_szValue, a_sizetValue, true)) {
        OsXmlValueUnescape(a_szValue, a_sizetValue, a_szValue);
    }
}

bool BlockMatches(const char *a_szBlock, const char *a_szName, const char *a_szAlternative)
{
    // Only blocks carrying an ether or wifi tag are candidates.
    if (strstr(a_szBlock, "<ether>") == nullptr && strstr(a_szBlock, "<wifi>") == nullptr) {
        return false;
    }
    char szMdnsName[kNameSize] = {};
    BlockValue(a_szBlock, "<mdnsname>", "</mdnsname>", szMdnsName, sizeof(szMdnsName));
    // The service part is removed, so "lobby._scanner._tcp.local" becomes "lobby.local", which
    // matches the name "lobby" through its ".local" alternative.
    SStrReplace(szMdnsName, sizeof(szMdnsName), "._scanner._tcp", "", true);
    return strcasecmp(szMdnsName, a_szName) == 0 ||
           (a_szAlternative[0] != '\0' && strcasecmp(szMdnsName, a_szAlternative) == 0);
}

// The address of the first block that names the scanner; only a plain
// dotted address that fits is taken.
void SearchNetList(const char *a_szText, const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    char szAlternative[kNameSize] = {};
    // The ".local" form is added only for a bare name; a name with a dot must match exactly,
    // ignoring case.
    if (strchr(a_szName, '.') == nullptr) {
        SStrPrintf(szAlternative, sizeof(szAlternative), "%s.local", a_szName);
    }
    auto pszBlock = std::make_unique<char[]>(kBlockSize);
    // Searching again from one past the current block's start moves on to the next "<device>".
    for (const char *psz = strstr(a_szText, "<device>"); psz != nullptr; psz = strstr(psz + 1, "<device>")) {
        if (!OsXmlGetTagValue(psz, "<device>", "</device>", pszBlock.get(), kBlockSize, true) ||
            !BlockMatches(pszBlock.get(), a_szName, szAlternative)) {
            continue;
        }
        char szIpv4[kIpv4Size] = {};
        BlockValue(pszBlock.get(), "<ipv4>", "</ipv4>", szIpv4, sizeof(szIpv4));
        if (OsPlatDnsIsCanonicalIpv4(szIpv4) && strlen(szIpv4) < a_sizetAddress) {
            SStrCpy(a_szAddress, a_sizetAddress, szIpv4);
        }
        // The first block that matches ends the search even when its address is unusable, leaving
        // the address empty.
        return;
    }
}

void QueryNetList(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    // Without a root the path would fall under "/".
    if (OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY)[0] == '\0') {
        return;
    }
    char szPath[OS_FILE_PATHSIZE] = {};
    OsFilePathCopy(szPath, sizeof(szPath), OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
    PathAppend(szPath, sizeof(szPath), "zqscannerservice");
    PathAppend(szPath, sizeof(szPath), "lists");
    PathAppend(szPath, sizeof(szPath), "net.list");
    char *pszText = nullptr;
    size_t sizetText = 0;
    if (OsFileReadFile(szPath, &pszText, 1, 0, &sizetText, kNetListLockTimeout) != OS_STS_SUCCESS) {
        return;
    }
    SearchNetList(pszText, a_szName, a_szAddress, a_sizetAddress);
    // The file text read above is released here once the search is done.
    OsMemFree(pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

} // namespace

COsDnsResolver::COsDnsResolver()
{
    // When socket start-up fails the bind is not attempted and the flag is left as it was.
    if (!OsSocketInitializeStatic()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsSocketInitializeStatic failed...");
        return;
    }
    if (s_blDnsBound.load()) {
        return;
    }
    if (OsPlatDnsBind() != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> DnsQuery_UTF8 or DnsFree not supported...");
        return;
    }
    s_blDnsBound.store(true);
}

void COsDnsResolver::TerminateStatic()
{
    s_blDnsBound.store(false);
}

EOSSTS COsDnsResolver::QueryA(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    if (a_szName == nullptr || a_szAddress == nullptr || a_sizetAddress == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_FAIL;
    }
    // Cleared first, so every failure path returns an empty address.
    memset(a_szAddress, 0, a_sizetAddress);
    if (OsPlatDnsIsCanonicalIpv4(a_szName)) {
        if (strlen(a_szName) >= a_sizetAddress) {
            return OS_STS_FAIL;
        }
        SStrCpy(a_szAddress, a_sizetAddress, a_szName);
        return OS_STS_SUCCESS;
    }
    // A net.list miss leaves the address empty and falls through to the system resolver.
    if ((OsMonitorMaskGet() & OS_USBWIRE_ETHER) != 0 && IsNetListName(a_szName)) {
        QueryNetList(a_szName, a_szAddress, a_sizetAddress);
        if (a_szAddress[0] != '\0') {
            return OS_STS_SUCCESS;
        }
    }
    if (!s_blDnsBound.load()) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "DnsQuery_UTF8 not supported...<%s>", a_szName);
        return OS_STS_FAIL;
    }
    // The system resolver has no cache to bypass, so ForceNetDnsQuery has
    // nothing to act on.
    int lEai = OsPlatDnsQueryA(a_szName, a_szAddress, a_sizetAddress);
    if (lEai != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "DnsQuery_UTF8 failed...<%s> %d", a_szName, lEai);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsDnsResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    // A fresh resolver per call; its constructor binds the platform resolver only while the shared
    // flag is still false.
    auto *posdnsresolver = new (std::nothrow) COsDnsResolver();
    if (posdnsresolver == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posdnsresolver),
                 static_cast<int>(sizeof(COsDnsResolver)), "COsDnsResolver");
    EOSSTS eossts = posdnsresolver->QueryA(a_szName, a_szAddress, a_sizetAddress);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posdnsresolver));
    delete posdnsresolver;
    return eossts;
}

int OsUsbDnsResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    return OsDnsResolve(a_szName, a_szAddress, a_sizetAddress);
}

// Zeroing the monitor mask first also turns off QueryA's net.list lookup, which needs the Ether
// bit.
void OsUsbTerminateStatic()
{
    // The shared resolver of the adapter host-name lookup joins here with
    // the device sessions that make it; the adapter library has no Linux
    // form.
    OsMonitorMaskSet(0);
    OsMonitorConsoleTraceSet(false);
    OsUsbDeviceListResetSlots();
    OsPlatUsbScanTerminate();
    OsUsbPolicyTerminateStatic();
    OsUsbDeviceConfigTerminateStatic();
    OsUsbNetTerminateStatic();
    OsUsbNetEchoReset();
    OsUsbPcidTerminateStatic();
    s_blArmed.store(false);
    OsLinuxToolReset();
    OsButtonEventsResetPresses();
    OsMonitorCacheLaunchesReset();
}
