/*
 * Keeps the host's network adapters for the scanner monitor: it enumerates interfaces, opens an
 * mDNS receive and send socket pair for each IPv4 address, polls those sockets so received DNS
 * messages land in the monitor's queue, and multicasts queries through them. Beside the sockets it
 * keeps a list of adapter and Wi-Fi network items that is written out as nic.list, and it drives
 * the Wi-Fi client to join a requested network, revert that join, scan and auto-connect.
 * Notification callbacks, Read and the monitor's thread meet in COsDnsNicsImpl's cancel state and
 * its two events, while mutexUpdate serializes adapter updates, socket copying and Wi-Fi changes.
 * UpdateList must keep its order: clear the found marks, enumerate and mark again, sweep, then
 * drop what stayed unmarked.
 */
#include "os_cosdnsnics.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "lasterror.h"
#include "wlan.h"
#include "netif.h"
#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "usb/session/os_cosusbssid.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnswait.h"
#include "usb/monitor/os_cosmonitormask.h"

namespace {

// Given to the nic-item list's COsLnk, beside the item size, when the constructor makes it.
constexpr uint32_t kNodesPerChunk = 64;
// The well-known mDNS port and IPv4 group: every receive socket binds the port, every send socket
// binds it on its adapter's address, and Write sends to the group.
constexpr uint16_t kMdnsPort = 5353;
constexpr char kMdnsGroup[] = "224.0.0.251";
// Room for the configured adapter indexes; entries past the 64th are not read, and an unused slot
// stays 0.
constexpr size_t kMaxForced = 64;
// UpdateList does its work at most once in this many seconds for each object; calls inside the
// window return at once.
constexpr uint64_t kRateLimitSeconds = 5;
// nic.list is built in a buffer of this size; a list that would be longer is refused whole rather
// than written cut.
constexpr size_t kNicListSize = 128 * 1024;
// Large enough for any UDP payload over IPv4, so recvfrom never cuts a datagram.
constexpr size_t kReceiveSize = 64 * 1024;
// A burst of answers is drained, but one busy socket cannot hold Read.
constexpr int kDatagramsPerSocket = 256;
// Room for the answers of a whole site while the loop pauses between
// reads; the kernel caps the request at its rmem_max.
constexpr int kReceiveBuffer = 1024 * 1024;
// The room for one escaped value in nic.list; a value whose escaped form needs more refuses the
// whole document.
constexpr size_t kEscapedSize = 2048;

// Gives 0 while there is no logger, so the trace checks work before logging is set up.
uint8_t IsNetTrace()
{
    return g_poslog != nullptr ? g_poslog->IsNetTrace() : 0;
}

// An empty text on failure, so logs and nic.list get "" rather than whatever the buffer held.
void GuidText(const OsGuid *a_pguid, char *a_szGuid, size_t a_sizetGuid)
{
    if (!GuidToStr(a_szGuid, a_sizetGuid, a_pguid, true)) {
        a_szGuid[0] = '\0';
    }
}

// The adapter's IPv4 address as dotted text, or empty when inet_ntop fails.
void AddressText(const OsDnsNic *a_posdnsnic, char *a_szText, size_t a_sizetText)
{
    if (inet_ntop(AF_INET, &a_posdnsnic->sockaddrin.sin_addr, a_szText, static_cast<socklen_t>(a_sizetText)) ==
        nullptr) {
        a_szText[0] = '\0';
    }
}

// Only used for the "mdns add nic" log line.
const char *WireText(int32_t a_eosusbwire)
{
    if (a_eosusbwire == OS_USBWIRE_WIFI) {
        return "wifi";
    }
    return a_eosusbwire == OS_USBWIRE_ETHER ? "ether" : "unknown";
}

// Leaves -1 behind, so a second call on the same descriptor does nothing and cleanup paths can
// call it without tracking which sockets were opened.
void CloseFd(int *a_plFd)
{
    if (*a_plFd >= 0) {
        close(*a_plFd);
    }
    *a_plFd = -1;
}

// Notification threads race the stop: a late state must never replace
// the exit.
void StoreUnlessExit(std::atomic<int32_t> *a_plCancel, int32_t a_lState)
{
    // compare_exchange_weak reloads lOld whenever it fails, so the loop ends once a_lState is
    // stored or as soon as it sees OSDNS_CANCEL_EXIT; a spurious failure only repeats the attempt.
    // Example: with UPDATE stored, a SCANSSID from a notification replaces it; with EXIT stored,
    // nothing is written.
    int32_t lOld = a_plCancel->load();
    while (lOld != OSDNS_CANCEL_EXIT && !a_plCancel->compare_exchange_weak(lOld, a_lState)) {
    }
}

// Duplicates handed out under the lock, so a record removed meanwhile
// cannot hand its number to another socket under our feet.
struct SocketCopy {
    // A copy of the record taken while the list was locked; later calls such as SetCast are given
    // this copy, not the list's own node.
    OsSocketInfo ossocketinfo;
    // The duplicate descriptor this copy owns; CloseCopies closes it, never the list's original.
    int lFd;
};

// Closes every duplicate and empties the vector; Read and Write call it on each way out.
void CloseCopies(std::vector<SocketCopy> *a_pacopy)
{
    for (SocketCopy &copy : *a_pacopy) {
        CloseFd(&copy.lFd);
    }
    a_pacopy->clear();
}

// The top bit of the first question's class asks for a unicast reply; a
// datagram too short to tell counts as multicast.
uint32_t QuestionCast(const uint8_t *a_pu8Message, size_t a_sizetLength)
{
    // The DNS header is 12 bytes; the loop steps over the first question's name one length byte at
    // a time until the terminating zero. Five bytes must then remain: the zero, two of type and
    // two of class, whose high byte sits at sizetAt + 3. Example: a name 5 "_ipps" 4 "_tcp" 5
    // "local" 0 starting at 12 moves the cursor to 18, 23 and 29, stops on the zero at 29, and the
    // class's top bit is read at 32.
    size_t sizetAt = 12;
    while (sizetAt < a_sizetLength && a_pu8Message[sizetAt] != 0) {
        sizetAt += 1 + static_cast<size_t>(a_pu8Message[sizetAt]);
    }
    if (sizetAt >= a_sizetLength || a_sizetLength - sizetAt < 5) {
        return OS_SOCKETINFO_CAST_MULTICAST;
    }
    return (a_pu8Message[sizetAt + 3] & 0x80) != 0 ? OS_SOCKETINFO_CAST_UNICAST : OS_SOCKETINFO_CAST_MULTICAST;
}

// Every append must land whole, or the document is refused.
class CNicListText {
public:
    // The caller's buffer is made an empty string at once, so Add can always find the end with
    // strlen.
    CNicListText(char *a_szBuffer, size_t a_sizetBuffer) : m_szBuffer(a_szBuffer), m_sizetBuffer(a_sizetBuffer)
    {
        m_szBuffer[0] = '\0';
    }

    // Appends at the current end; a negative result from SStrVprintf clears m_blFits for good and
    // every later Add returns at once, so no entry is appended after a failed one.
    void Add(const char *a_szFormat, ...) OS_PRINTF_FORMAT(2, 3)
    {
        if (!m_blFits) {
            return;
        }
        size_t sizetUsed = strlen(m_szBuffer);
        va_list valist;
        va_start(valist, a_szFormat);
        m_blFits = SStrVprintf(m_szBuffer + sizetUsed, m_sizetBuffer - sizetUsed, a_szFormat, valist) >= 0;
        va_end(valist);
    }

    // A value from outside, escaped; one that cannot be escaped whole
    // refuses the document.
    void AddValue(const char *a_szFormat, const char *a_szValue)
    {
        // Escapes into a local buffer of kEscapedSize first, so the value either goes in through
        // Add or marks the whole document as not fitting.
        char szEscaped[kEscapedSize];
        if (!OsXmlValueEscape(szEscaped, sizeof(szEscaped), a_szValue)) {
            m_blFits = false;
            return;
        }
        Add(a_szFormat, szEscaped);
    }

    // NicsGet checks it to stop its walk early and to decide whether the text is returned or
    // emptied.
    bool Fits() const { return m_blFits; }

private:
    char *m_szBuffer;
    size_t m_sizetBuffer;
    bool m_blFits = true;
};

// The request names a file that anyone able to write a request could point
// elsewhere: only a plain name in the service's filters folder, given
// alone or under that folder, is unlinked, relative to the folder, so no
// link on the way is followed.
void DeleteRequestFile(const char *a_szRequest)
{
    // Without the filters folder's path nothing can be checked, so nothing is deleted.
    char szFolder[1024];
    if (!OsUsbServicePath(szFolder, sizeof(szFolder), "filters", nullptr)) {
        return;
    }
    const char *pszName = a_szRequest;
    const char *pszSlash = strrchr(a_szRequest, '/');
    // With a slash, the part before the last one must equal the folder exactly. Example with the
    // folder "/srv/filters": "/srv/filters/a.req" has its last slash at 12, the folder's length,
    // and keeps "a.req"; "/srv/filters/sub/a.req" has it at 16 and gets "", which is refused
    // below. A request with no slash is taken as a name inside the folder.
    if (pszSlash != nullptr) {
        bool blInFolder = static_cast<size_t>(pszSlash - a_szRequest) == strlen(szFolder) &&
                          strncmp(a_szRequest, szFolder, strlen(szFolder)) == 0;
        pszName = blInFolder ? pszSlash + 1 : "";
    }
    // Refusing "." and ".." keeps the name from meaning the folder itself or its parent.
    if (pszName[0] == '\0' || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsScanSsid: not a request file...<%s>", a_szRequest);
        return;
    }
    // O_NOFOLLOW refuses the folder when its own last component is a symbolic link; unlinkat then
    // resolves the plain name inside the opened folder, and flag 0 removes only a non-directory.
    int lFolder = open(szFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lFolder < 0) {
        return;
    }
    // A file that is already gone is not an error; any other failure is only logged.
    if (unlinkat(lFolder, pszName, 0) != 0 && errno != ENOENT) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsScanSsid: delete failed...<%s> %d", a_szRequest, errno);
    }
    close(lFolder);
}


// The marker stored as custom user data on Wi-Fi profiles this code installs; IsOurData compares a
// stored value with its first kOurDataLength bytes, the whole marker without a terminator.
constexpr char kOurData[] = "zqscannerservice";
constexpr size_t kOurDataLength = 16;
// ReadProfileFile refuses a .profile of more than this many bytes.
constexpr size_t kProfileMaxChars = 65536;
// NicsScanSsid waits in slices of this many ms, checking its thread's stop mode between them.
constexpr int32_t kScanStepMs = 100;

bool SameSsid(const OsPlatWlanSsid &a_ssid1, const OsPlatWlanSsid &a_ssid2)
{
    // The length is checked against the array before memcmp, so an oversized length compares
    // unequal instead of reading past the bytes.
    return a_ssid1.u32Length == a_ssid2.u32Length && a_ssid1.u32Length <= sizeof(a_ssid1.au8Ssid) &&
           memcmp(a_ssid1.au8Ssid, a_ssid2.au8Ssid, a_ssid1.u32Length) == 0;
}

OsPlatWlanSsid SsidOf(const OsUsbSsid &a_osusbssid)
{
    // The length is clamped to the platform array before copying, so a longer OsUsbSsid is cut
    // rather than overflowing it.
    OsPlatWlanSsid ssid{};
    ssid.u32Length = std::min<uint32_t>(a_osusbssid.u8Length, sizeof(ssid.au8Ssid));
    memcpy(ssid.au8Ssid, a_osusbssid.u8Ssid, ssid.u32Length);
    return ssid;
}

bool IsValidUtf8(const uint8_t *a_pu8, size_t a_sizet)
{
    size_t sizetIndex = 0;
    while (sizetIndex < a_sizet) {
        uint8_t u8 = a_pu8[sizetIndex];
        // Lead bytes 00..7F stand alone, C2..DF take one continuation byte, E0..EF two, F0..F4
        // three; anything else, a stray continuation, C0, C1 or F5 and up, is marked 4 and fails.
        size_t sizetMore = u8 < 0x80                 ? 0
                           : u8 >= 0xC2 && u8 < 0xE0 ? 1
                           : (u8 & 0xF0) == 0xE0     ? 2
                           : u8 >= 0xF0 && u8 < 0xF5 ? 3
                                                     : 4;
        // Rejects a sequence whose continuation bytes would run past the end. Example: "C3 A9"
        // passes, since at index 0 one more byte fits (0 + 1 < 2); a lone "C3" fails because 0 + 1
        // >= 1.
        if (sizetMore == 4 || sizetIndex + sizetMore >= a_sizet) {
            return false;
        }
        // Each continuation byte must have the bit form 10xxxxxx.
        for (size_t sizetMoreIndex = 1; sizetMoreIndex <= sizetMore; ++sizetMoreIndex) {
            if ((a_pu8[sizetIndex + sizetMoreIndex] & 0xC0) != 0x80) {
                return false;
            }
        }
        sizetIndex += sizetMore + 1;
    }
    return true;
}

// The SSID as a profile names it: its text when the bytes are UTF-8, else
// every byte taken as one character.
std::string SsidProfileText(const OsPlatWlanSsid &a_ssid)
{
    const char *pch = reinterpret_cast<const char *>(a_ssid.au8Ssid);
    if (IsValidUtf8(a_ssid.au8Ssid, a_ssid.u32Length)) {
        return std::string(pch, a_ssid.u32Length);
    }
    std::string szText;
    for (uint32_t u32Index = 0; u32Index < a_ssid.u32Length; ++u32Index) {
        uint8_t u8 = a_ssid.au8Ssid[u32Index];
        // Bytes below 80 are kept as they are.
        if (u8 < 0x80) {
            szText += static_cast<char>(u8);
            continue;
        }
        // Each other byte becomes a two-byte sequence for a code point below 256. Example: byte E9
        // gives C0 | (E9 >> 6) = C3, then 80 | (E9 & 3F) = A9.
        szText += static_cast<char>(0xC0 | (u8 >> 6));
        szText += static_cast<char>(0x80 | (u8 & 0x3F));
    }
    return szText;
}

bool IsOurData(const std::string &a_szData)
{
    // Only the first kOurDataLength bytes are compared, so data that begins with the marker and
    // carries more still counts as ours; shorter data never does.
    return a_szData.size() >= kOurDataLength && memcmp(a_szData.data(), kOurData, kOurDataLength) == 0;
}

// One request element, unescaped; false when it is longer than its room.
bool RequestValue(const char *a_szDocument, const char *a_szTag, size_t a_sizetRoom, std::string *a_pszValue)
{
    // The value buffer is as large as the whole document plus its terminator, so the value cannot
    // be cut by the buffer; only the a_sizetRoom test decides whether it fits.
    std::string szBegin = std::string("<") + a_szTag + ">";
    std::string szEnd = std::string("</") + a_szTag + ">";
    std::vector<char> achValue(strlen(a_szDocument) + 1);
    OsXmlGetTagValue(a_szDocument, szBegin.c_str(), szEnd.c_str(), achValue.data(), achValue.size(), true);
    // The value is unescaped in place, so the length checked below is that of the unescaped text.
    OsXmlValueUnescape(achValue.data(), achValue.size(), achValue.data());
    *a_pszValue = achValue.data();
    // a_sizetRoom counts a terminator: with room 16, a 15-character value fits and a 16-character
    // one does not.
    return a_pszValue->size() < a_sizetRoom;
}

// The ".profile" beside the request, when it lies in the service's filters
// folder as a regular file of our own that others cannot change.
bool ReadProfileFile(const char *a_szPath, std::string *a_pszProfile)
{
    // Only an absolute path can be matched against the folder's path.
    char szFolder[1024];
    if (a_szPath == nullptr || a_szPath[0] != '/' ||
        !OsUsbServicePath(szFolder, sizeof(szFolder), "filters", nullptr)) {
        return false;
    }
    std::string szPath = a_szPath;
    // Everything from the request path's last dot on is replaced by ".profile". Example:
    // "/srv/filters/join.req" becomes "/srv/filters/join.profile".
    size_t sizetDot = szPath.rfind('.');
    size_t sizetSlash = szPath.rfind('/');
    if (sizetDot != std::string::npos) {
        szPath.resize(sizetDot);
    }
    szPath += ".profile";
    size_t sizetFolder = strlen(szFolder);
    // The request's last slash must end the folder part, the new path must begin with the folder,
    // and no further slash may follow, so the profile lies directly in the folder.
    if (sizetSlash != sizetFolder || szPath.compare(0, sizetFolder, szFolder) != 0 ||
        szPath.find('/', sizetFolder + 1) != std::string::npos) {
        return false;
    }
    // O_NOFOLLOW refuses a profile that is itself a symbolic link.
    int lFd = open(szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lFd < 0) {
        return false;
    }
    struct stat statFile;
    // The file must be regular, not writable by others, and between 1 and kProfileMaxChars bytes
    // long.
    bool blOk = fstat(lFd, &statFile) == 0 && S_ISREG(statFile.st_mode) && (statFile.st_mode & S_IWOTH) == 0 &&
                statFile.st_size > 0 && static_cast<size_t>(statFile.st_size) <= kProfileMaxChars;
    if (blOk) {
        a_pszProfile->resize(static_cast<size_t>(statFile.st_size));
        // A single read must return the whole file; a short read fails the profile.
        blOk = read(lFd, a_pszProfile->data(), a_pszProfile->size()) == statFile.st_size;
    }
    close(lFd);
    return blOk;
}

// An open network, joined automatically.
std::string TemplateProfile(const std::string &a_szName, const char *a_szHex, const char *a_szSsid)
{
    // Used by NicsSet when no valid .profile lies beside the request; the SSID's hex and text go
    // into the generated document.
    return OsPlatWlanProfileText(a_szName, a_szHex, a_szSsid,
                                 OsPlatWlanProfileForm{"ESS", "auto", "open", "none", "false"});
}

// Whether a profile's "<SSIDConfig>" names the network.
bool ProfileNamesSsid(const std::string &a_szXml, const char *a_szHex, const std::string &a_szSsid)
{
    // Only the text between the first "<SSIDConfig>" and the following "</SSIDConfig>" is
    // searched; a profile lacking either tag never matches.
    size_t sizetBegin = a_szXml.find("<SSIDConfig>");
    size_t sizetEnd = sizetBegin == std::string::npos ? sizetBegin : a_szXml.find("</SSIDConfig>", sizetBegin);
    if (sizetEnd == std::string::npos) {
        return false;
    }
    std::string szConfig = a_szXml.substr(sizetBegin, sizetEnd - sizetBegin);
    // A match is the hex or the SSID text as the content of an element ending in "hex" or "name";
    // unlike AutoConnectAdapter's search, case matters here.
    return szConfig.find(std::string("hex>") + a_szHex + "</") != std::string::npos ||
           szConfig.find("name>" + a_szSsid + "</") != std::string::npos;
}

std::string Lower(std::string a_sz)
{
    // Each char goes through unsigned char, so bytes above 7F are never passed to tolower as
    // negative values.
    std::transform(a_sz.begin(), a_sz.end(), a_sz.begin(),
                   [](unsigned char a_ch) { return static_cast<char>(tolower(a_ch)); });
    return a_sz;
}

} // namespace

// The saved Wi-Fi state: what NicsRevert restores.
struct OsDnsWlanSaved {
    // True only between a NicsSet whose save value is "true" and the NicsRevert that consumes it.
    bool blValid;
    // Nothing was connected before NicsSet, so a revert disconnects instead of reconnecting.
    bool blNoPrevious;
    OsGuid guid;
    std::string szFriendlyName;
    // The connection found before NicsSet, which RevertToPrevious reconnects.
    OsPlatWlanConnection osplatwlanconnectionPrevious;
    // The network and profile NicsSet joined; a revert acts only while the adapter is still on
    // ssidNew, and drops szProfileNew when it carries the marker.
    OsPlatWlanSsid ssidNew;
    std::string szProfileNew;
};

// Holds all of COsDnsNics's state; when its allocation fails m_posdnsnicsimpl stays null and the
// methods that check it return their defaults.
class COsDnsNicsImpl {
public:
    // The open socket pairs, one record per adapter address; its GetFirst locks the list until
    // Unlock.
    COsSocketInfoList *possocketinfolist;
    // 0 when clear, otherwise an OSDNS_CANCEL_* state; StoreUnlessExit never replaces
    // OSDNS_CANCEL_EXIT, only ClearCancel given that same state could.
    std::atomic<int32_t> lCancel;
    // Adapter indexes from the configuration; a zero first slot means every adapter is taken.
    uint32_t au32Forced[kMaxForced];
    // The adapter and Wi-Fi network items that nic.list is written from, kept grouped by adapter
    // GUID.
    COsLnk *poslnkNics;
    COsDeviceList *posdevicelistFilter;
    // Seconds of the last "UpdateList" scan request, handed to the monitor through GetCancel and
    // ResetCancel.
    std::atomic<uint64_t> u64ScanSsid;
    // Signalled on every state; read by the monitor's thread.
    OsPlatEvent *peventCancel;
    // Signalled once, at exit, to end every wait at once.
    OsPlatEvent *peventExit;
    // Non-null while interface notifications are registered.
    OsPlatNetifWatch *pwatch;
    // Kept per object: one monitor's updates never hold back another's.
    uint64_t u64LastUpdate;
    // Recursive because UpdateList holds it while AddNicItems calls AddAdapter, which takes it
    // again.
    std::recursive_mutex mutexUpdate;
    // A Wi-Fi client was opened.
    bool blWlan;
    OsDnsWlanSaved saved;
    // The connected SSID last logged, so a steady connection logs once.
    char szLastSsid[64];
    // One receive buffer per object; each datagram is copied into its queued message before the
    // next recvfrom overwrites it.
    uint8_t au8Receive[kReceiveSize];
};

namespace {

// blWlan stays false when the client is absent or cannot be opened; every Wi-Fi path then skips or
// returns early.
void OpenWlan(COsDnsNicsImpl *a_pimpl)
{
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    if (!posplatwlan->Installed()) {
        OS_LOG(4, "usbpbp>>> WLANAPI.DLL not installed...");
        return;
    }
    uint32_t u32Error = posplatwlan->Open();
    if (u32Error != 0) {
        OS_LOG(4, "usbpnp>>> WlanOpenHandle failed (we probably don't have a suitable NIC)...%u", u32Error);
        return;
    }
    a_pimpl->blWlan = true;
}

} // namespace

COsDnsNics::COsDnsNics(COsDeviceList *a_posdevicelistFilter) : m_posdnsnicsimpl(nullptr)
{
    // The () value-initializes the impl, so its pointers, forced indexes, counters and szLastSsid
    // start at zero before any field is set.
    COsDnsNicsImpl *pimpl = new (std::nothrow) COsDnsNicsImpl();
    if (pimpl == nullptr) {
        OS_LOG(64, "Nope nope nope...");
        return;
    }
    pimpl->posdevicelistFilter = a_posdevicelistFilter;
    // A failed socket list is only logged; Read, Write, AddAdapter and the socket walks check it
    // and do nothing.
    pimpl->possocketinfolist = new (std::nothrow) COsSocketInfoList();
    if (pimpl->possocketinfolist == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    } else {
        OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pimpl->possocketinfolist),
                     static_cast<int>(sizeof(COsSocketInfoList)), "COsSocketInfoList");
    }
    // Parses a comma-separated list of indexes. Example: "3,7,0,12" yields 3, 7 and 12; the 0 is
    // dropped because zero marks an empty slot, and any text after an entry's digits is skipped up
    // to the next comma.
    std::string szForced = OsCfgText(OS_CFGTAG_FORCENETADAPTERINDEX);
    size_t sizetForced = 0;
    for (const char *psz = szForced.c_str(); *psz != '\0' && sizetForced < kMaxForced;) {
        char *pszEnd = nullptr;
        unsigned long ulIndex = strtoul(psz, &pszEnd, 10);
        if (ulIndex != 0 && ulIndex <= UINT32_MAX) {
            pimpl->au32Forced[sizetForced++] = static_cast<uint32_t>(ulIndex);
        }
        const char *pszComma = strchr(psz, ',');
        psz = pszComma != nullptr ? pszComma + 1 : psz + strlen(psz);
    }
    OpenWlan(pimpl);
    // An event that cannot be created is only logged.
    if (OsPlatEventCreate(1, 0, &pimpl->peventCancel) != OS_STS_SUCCESS ||
        OsPlatEventCreate(1, 0, &pimpl->peventExit) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> CreateEvent failed...");
    }
    // A failed item list is only logged; the item paths check it and skip.
    pimpl->poslnkNics = new (std::nothrow) COsLnk(sizeof(OsDnsNicItem), kNodesPerChunk);
    if (pimpl->poslnkNics == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    } else {
        OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pimpl->poslnkNics),
                     static_cast<int>(sizeof(COsLnk)), "COsLnk");
    }
    m_posdnsnicsimpl = pimpl;
}

COsDnsNics::~COsDnsNics()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    // Stops the notifications before the lists and events they use are freed; with no thread
    // given, it does not wait.
    CancelNotify(nullptr);
    if (pimpl->possocketinfolist != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(pimpl->possocketinfolist));
        delete pimpl->possocketinfolist;
    }
    if (pimpl->poslnkNics != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(pimpl->poslnkNics));
        delete pimpl->poslnkNics;
    }
    OsPlatEventClose(pimpl->peventCancel);
    OsPlatEventClose(pimpl->peventExit);
    delete pimpl;
    m_posdnsnicsimpl = nullptr;
}

// The state is stored before the events are set, so a woken waiter reads the new state. EXIT also
// sets peventExit, which cuts every OsDnsWait short, while peventCancel wakes Read's poll.
void COsDnsNics::SetCancel(int32_t a_lState)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    StoreUnlessExit(&pimpl->lCancel, a_lState);
    if (a_lState == OSDNS_CANCEL_EXIT) {
        OsPlatEventSet(pimpl->peventExit);
    }
    OsPlatEventSet(pimpl->peventCancel);
}

// Re-arms the wake-up without touching lCancel, which the caller clears separately with
// ClearCancel once it has acted.
void COsDnsNics::ResetCancel(uint64_t *a_pu64ScanSsid)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    OsPlatEventReset(pimpl->peventCancel);
    if (a_pu64ScanSsid != nullptr) {
        *a_pu64ScanSsid = pimpl->u64ScanSsid.load();
    }
}

// Clears only while the state is still a_lState, so a newer one survives. Example: the caller
// acted on UPDATE while a notification stored SCANSSID; ClearCancel(UPDATE) then fails and
// SCANSSID stays for the next pass.
void COsDnsNics::ClearCancel(int32_t a_lState)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    pimpl->lCancel.compare_exchange_strong(a_lState, 0);
}

// Gives 0 without an impl, the same as no pending state.
int32_t COsDnsNics::GetCancel(uint64_t *a_pu64ScanSsid)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return 0;
    }
    if (a_pu64ScanSsid != nullptr) {
        *a_pu64ScanSsid = pimpl->u64ScanSsid.load();
    }
    return pimpl->lCancel.load();
}

// Runs on the notification watch's thread with the object as its user value.
void COsDnsNics::NetifChanged(void *a_pvUser, int32_t a_lType)
{
    COsDnsNics *posdnsnics = static_cast<COsDnsNics *>(a_pvUser);
    switch (a_lType) {
    // Type 0 signals nothing; every other type, known or not, ends in an UPDATE request.
    case 0:
        return;
    case 1:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)...");
        // An address comes a moment after its link; the exit ends the wait.
        OsDnsWait(OsCfgLong(OS_CFGTAG_FORCENETNEWADAPTERDELAY, 0, 10), posdnsnics->m_posdnsnicsimpl->peventExit);
        break;
    case 2:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has been removed)...");
        break;
    default:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", a_lType);
        break;
    }
    posdnsnics->SetCancel(OSDNS_CANCEL_UPDATE);
}

// Only connect and disconnect from the MSM source and the listed ACM codes request an update; scan
// results and every other code return without signalling, and other sources are ignored.
void COsDnsNics::WlanChanged(void *a_pvUser, uint32_t a_u32Source, uint32_t a_u32Code)
{
    COsDnsNics *posdnsnics = static_cast<COsDnsNics *>(a_pvUser);
    if (a_u32Source == OS_PLATWLAN_SOURCE_MSM) {
        if (a_u32Code == OS_PLATWLAN_MSM_CONNECTED || a_u32Code == OS_PLATWLAN_MSM_DISCONNECTED) {
            OS_LOG(4, "usbpnp>>> mdns wlan (msm something has changed)...");
            posdnsnics->SetCancel(OSDNS_CANCEL_UPDATE);
        }
        return;
    }
    if (a_u32Source != OS_PLATWLAN_SOURCE_ACM) {
        return;
    }
    switch (a_u32Code) {
    case OS_PLATWLAN_ACM_CONNECTION_COMPLETE:
    case OS_PLATWLAN_ACM_DISCONNECTED:
        OS_LOG(4, "usbpnp>>> mdns wlan (acm something has changed)...");
        break;
    case OS_PLATWLAN_ACM_INTERFACE_ARRIVAL:
    case OS_PLATWLAN_ACM_INTERFACE_REMOVAL:
    case OS_PLATWLAN_ACM_NETWORK_AVAILABLE:
    case OS_PLATWLAN_ACM_ADHOC_STATE_CHANGE:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed)...%d",
               static_cast<int>(a_u32Code));
        break;
    case OS_PLATWLAN_ACM_SCAN_COMPLETE:
    case OS_PLATWLAN_ACM_SCAN_FAIL:
        OS_LOG(4, "usbpnp>>> mdns wlan (acm scan complete)...%u", a_u32Code);
        [[fallthrough]];
    default:
        OS_LOG(4, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring it)...%d",
               static_cast<int>(a_u32Code));
        return;
    }
    posdnsnics->SetCancel(OSDNS_CANCEL_UPDATE);
}

// Calling it again while registered just answers true; a failed start leaves pwatch null so a
// later call can retry.
bool COsDnsNics::RegisterNotify()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return false;
    }
    if (pimpl->pwatch != nullptr) {
        return true;
    }
    if (OsPlatNetifWatchStart(NetifChanged, this, &pimpl->pwatch) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> m_pfnnotifyipinterfacechange failed...");
        pimpl->pwatch = nullptr;
        return false;
    }
    // Wi-Fi notifications are registered only when the client was opened.
    if (pimpl->blWlan) {
        OsPlatWlanGet()->RegisterNotification(WlanChanged, this);
    }
    return true;
}

// EXIT is set first so the thread, waited on for up to 5 s, leaves its waits and loops before the
// notification sources are removed.
void COsDnsNics::CancelNotify(COsThread *a_posthread)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr) {
        return;
    }
    SetCancel(OSDNS_CANCEL_EXIT);
    if (a_posthread != nullptr) {
        a_posthread->ThreadWait(5000);
    }
    if (pimpl->blWlan) {
        // Registering a null callback turns the Wi-Fi notifications off.
        OsPlatWlanGet()->RegisterNotification(nullptr, this);
    }
    OsPlatNetifWatchStop(pimpl->pwatch);
    pimpl->pwatch = nullptr;
}

namespace {

// Copies of the records with duplicates of both sockets, taken under the
// list's lock.
std::vector<SocketCopy> CopySockets(COsSocketInfoList *a_possocketinfolist, const char *a_szOwner)
{
    // The list stays locked from GetFirst to Unlock; each valid socket is duplicated with
    // F_DUPFD_CLOEXEC, so a record gives up to two copies, and a failed duplicate is skipped.
    std::vector<SocketCopy> acopy;
    for (OsSocketInfo *p = a_possocketinfolist->GetFirst(a_szOwner, __FILE__, __LINE__); p != nullptr;
         p = a_possocketinfolist->GetNext(p)) {
        for (int lFd : {p->lSocketRecv, p->lSocketSend}) {
            int lCopy = lFd >= 0 ? fcntl(lFd, F_DUPFD_CLOEXEC, 0) : -1;
            if (lCopy >= 0) {
                acopy.push_back({*p, lCopy});
            }
        }
    }
    a_possocketinfolist->Unlock();
    return acopy;
}

// poll for up to a_lTimeout ms (-1 without end), again for the time left
// after a signal.
int PollFor(std::vector<pollfd> *a_papollfd, int32_t a_lTimeout)
{
    // A negative a_lTimeout is passed to poll unchanged and waits without end. Example: a 1000 ms
    // wait interrupted after 300 ms polls again for about 700 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_lTimeout);
    for (;;) {
        int lWait = a_lTimeout;
        if (a_lTimeout >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            lWait = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        int lReady = poll(a_papollfd->data(), a_papollfd->size(), lWait);
        if (lReady >= 0 || errno != EINTR) {
            return lReady;
        }
    }
}

} // namespace

// Returns true only when at least one datagram was queued; false covers a wake-up, a timeout, an
// error and a failed queue.
bool COsDnsNics::Read(COsLnk *a_poslnkQueue, int32_t a_lTimeout, bool *a_pblTimedOut)
{
    if (a_pblTimedOut != nullptr) {
        *a_pblTimedOut = false;
    }
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr || a_poslnkQueue == nullptr) {
        return false;
    }
    // The copies are taken under mutexUpdate so an update cannot close a socket between listing
    // and duplicating it.
    std::vector<SocketCopy> acopy;
    {
        std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
        acopy = CopySockets(pimpl->possocketinfolist, "COsDnsNics::Read");
    }
    std::vector<pollfd> apollfd;
    // Slot 0 is the cancel event and slot i + 1 belongs to acopy[i]; the send socket is polled as
    // well, since it is bound to the adapter's address on the mDNS port.
    apollfd.push_back({OsPlatEventGetFd(pimpl->peventCancel), POLLIN, 0});
    for (const SocketCopy &copy : acopy) {
        apollfd.push_back({copy.lFd, POLLIN, 0});
    }
    int lReady = PollFor(&apollfd, a_lTimeout);
    // Without a_pblTimedOut a timeout is turned into an UPDATE request, so the caller sees an
    // update request after a quiet period.
    if (lReady == 0) {
        CloseCopies(&acopy);
        // A change notified since the poll ended keeps its state and wake-up.
        if (a_pblTimedOut != nullptr) {
            *a_pblTimedOut = true;
            return false;
        }
        OsPlatEventReset(pimpl->peventCancel);
        StoreUnlessExit(&pimpl->lCancel, OSDNS_CANCEL_UPDATE);
        return false;
    }
    // On a poll error the revents stay 0 as initialized, so nothing below is read and false comes
    // back.
    if (lReady < 0) {
        OS_LOG(1, "usbpnp>>> WSAWaitForMultipleEvents failed...%d", errno);
    }
    // A wake-up wins over data: the event is reset and the state is left for the caller to read
    // with GetCancel; datagrams still waiting are read on a later call.
    if ((apollfd[0].revents & POLLIN) != 0) {
        OsPlatEventReset(pimpl->peventCancel);
        CloseCopies(&acopy);
        return false;
    }
    bool blQueued = false;
    for (size_t i = 0; i < acopy.size(); ++i) {
        if ((apollfd[i + 1].revents & POLLIN) == 0) {
            continue;
        }
        // A false from ReceiveAll means memory or the queue failed, so the remaining sockets are
        // not read this time.
        if (!ReceiveAll(&acopy[i].ossocketinfo, acopy[i].lFd, a_poslnkQueue, &blQueued)) {
            break;
        }
    }
    CloseCopies(&acopy);
    return blQueued;
}

// Drains at most kDatagramsPerSocket datagrams; the sockets are non-blocking, so EAGAIN ends the
// drain. Returns false only when a message could not be allocated or queued.
bool COsDnsNics::ReceiveAll(const OsSocketInfo *a_possocketinfo, int a_lFd, COsLnk *a_poslnkQueue, bool *a_pblQueued)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    for (int i = 0; i < kDatagramsPerSocket; ++i) {
        ssize_t sizetRead = recvfrom(a_lFd, pimpl->au8Receive, sizeof(pimpl->au8Receive), 0, nullptr, nullptr);
        if (sizetRead < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                OS_LOG(1, "usbpnp>>> recvfrom failed...");
            }
            return true;
        }
        // An empty datagram is skipped but still counts toward the limit.
        if (sizetRead == 0) {
            continue;
        }
        size_t sizetLength = static_cast<size_t>(sizetRead);
        // Until the record carries both cast bits, each datagram's first question is classified
        // and the result is passed to SetCast.
        if (a_possocketinfo->u32Cast != (OS_SOCKETINFO_CAST_MULTICAST | OS_SOCKETINFO_CAST_UNICAST)) {
            uint32_t u32Cast = QuestionCast(pimpl->au8Receive, sizetLength);
            pimpl->possocketinfolist->SetCast(a_possocketinfo, u32Cast);
            if (IsNetTrace() != 0) {
                OS_LOG(4, u32Cast == OS_SOCKETINFO_CAST_UNICAST ? "usbpnp>>> mdns QUERY REPLY...unicast (%d)"
                                                                : "usbpnp>>> mdns QUERY REPLY...multicast (%d)",
                       static_cast<int>(a_possocketinfo->osdnsnic.u32AdapterIndex));
            }
        }
        OsDnsMessage osdnsmessage;
        memset(&osdnsmessage, 0, sizeof(osdnsmessage));
        osdnsmessage.osdnsnic = a_possocketinfo->osdnsnic;
        osdnsmessage.u32Length = static_cast<uint32_t>(sizetLength);
        // Short messages are stored inside the OsDnsMessage; longer ones get a heap buffer that
        // the queue owns once Add succeeds.
        if (sizetLength <= OS_DNSMESSAGE_INLINE) {
            memcpy(osdnsmessage.au8Message, pimpl->au8Receive, sizetLength);
        } else {
            osdnsmessage.pu8Message =
                static_cast<uint8_t *>(OsMemAlloc(sizetLength, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
            if (osdnsmessage.pu8Message == nullptr) {
                OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
                return false;
            }
            memcpy(osdnsmessage.pu8Message, pimpl->au8Receive, sizetLength);
        }
        // A message the queue refused is freed here, since nothing else holds it.
        if (!a_poslnkQueue->Add(&osdnsmessage)) {
            if (osdnsmessage.pu8Message != nullptr) {
                OsMemFree(osdnsmessage.pu8Message, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            }
            return false;
        }
        *a_pblQueued = true;
    }
    return true;
}

// Without a socket list there is nothing to send, which counts as success.
EOSSTS COsDnsNics::Write(const uint8_t *a_pu8Message, uint32_t a_u32Length, bool a_blUnicast)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr) {
        return OS_STS_SUCCESS;
    }
    // With a retry count of 0 or less no send is tried, and every socket counts as failed.
    int32_t lRetries = OsCfgLong(OS_CFGTAG_FORCENETSENDTORETRIES, 0, 10);
    int32_t lDelay = OsCfgLong(OS_CFGTAG_FORCENETSENDTORETRYDELAY, 0, 10);
    // Every query goes to the mDNS group and port; a_blUnicast does not change the destination.
    sockaddr_in sockaddrinTo{};
    sockaddrinTo.sin_family = AF_INET;
    sockaddrinTo.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &sockaddrinTo.sin_addr);

    // Sends and their sleeps happen outside the list's spin lock, on
    // duplicates of the send sockets.
    std::vector<SocketCopy> acopy;
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::Write", __FILE__, __LINE__); p != nullptr;
         p = pimpl->possocketinfolist->GetNext(p)) {
        if (p->lSocketSend < 0) {
            continue;
        }
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> mdns QUERY.........%s (index=%d uniflag=%d)", a_blUnicast ? "unicast" : "multicast",
                   static_cast<int>(p->osdnsnic.u32AdapterIndex), p->blUnicastAsked);
        }
        // A unicast query goes out on each socket only once: the first marks it through
        // SetUnicastAsked and later unicast writes skip it, while multicast writes always go out.
        if (a_blUnicast && p->blUnicastAsked != 0) {
            continue;
        }
        if (a_blUnicast) {
            pimpl->possocketinfolist->SetUnicastAsked(p, 1);
        }
        // A failed duplicate is kept as -1 so the send loop below reports that socket as failed.
        int lCopy = fcntl(p->lSocketSend, F_DUPFD_CLOEXEC, 0);
        acopy.push_back({*p, lCopy});
    }
    pimpl->possocketinfolist->Unlock();

    EOSSTS eossts = OS_STS_SUCCESS;
    for (const SocketCopy &copy : acopy) {
        bool blSent = false;
        // Between tries it waits lDelay ms, cut short by exit; once EXIT is seen the socket is
        // given up and counted as failed.
        for (int32_t lTry = 0; lTry < lRetries && copy.lFd >= 0 && !blSent; ++lTry) {
            blSent = sendto(copy.lFd, a_pu8Message, a_u32Length, 0, reinterpret_cast<const sockaddr *>(&sockaddrinTo),
                            sizeof(sockaddrinTo)) > 0;
            if (blSent || pimpl->lCancel.load() == OSDNS_CANCEL_EXIT) {
                break;
            }
            OsDnsWait(lDelay, pimpl->peventExit);
        }
        if (!blSent) {
            const OsDnsNic *posdnsnic = &copy.ossocketinfo.osdnsnic;
            OS_LOG(1, "usbpnp>>> sendto failed...<%s> <%s> <%s>", posdnsnic->szFriendlyName, posdnsnic->szGuid,
                   posdnsnic->osusbssid.szSsid);
            // One failed socket makes the result OS_STS_DISCONNECTED, but the remaining sockets
            // are still sent to.
            eossts = OS_STS_DISCONNECTED;
        }
    }
    CloseCopies(&acopy);
    return eossts;
}

// Logs where the exit was noticed; its callers check the impl before calling it.
bool COsDnsNics::IsExit(const char *a_szWhere)
{
    if (m_posdnsnicsimpl->lCancel.load() != OSDNS_CANCEL_EXIT) {
        return false;
    }
    OS_LOG(4, "%s: exit detected...", a_szWhere);
    return true;
}

bool COsDnsNics::UpdateList(bool *a_pblChanged, PFNOSSOCKETINFOREMOVED a_pfnRemoved, void *a_pvUser)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || IsExit("COsDnsNics::UpdateList")) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    // Example: after a pass at second 100, a call at 104 is refused (104 < 105) and one at 105
    // runs. The time is recorded before enumerating, so a failed pass also starts the window.
    if (pimpl->u64LastUpdate != 0 && u64Now < pimpl->u64LastUpdate + kRateLimitSeconds) {
        if (a_pblChanged != nullptr) {
            *a_pblChanged = false;
        }
        return false;
    }
    pimpl->u64LastUpdate = u64Now;
    bool blChanged = false;
    if (pimpl->possocketinfolist != nullptr) {
        // Every record loses its found mark here; Find marks again the addresses still present,
        // and RemoveAllUnusedAdapters drops the rest at the end.
        pimpl->possocketinfolist->ClearAllAdapterFound();
    }
    std::vector<OsPlatNetif> anetif;
    EOSSTS eossts = OsPlatNetifEnumerate(&anetif);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> pfngetadaptersaddresses failed...%d %d", static_cast<int>(eossts),
               static_cast<int>(OsPlatGetLastError()));
        // Returning here skips the removal, so a failed enumeration never drops an adapter.
        return false;
    }
    if (IsExit("COsDnsNics::UpdateList")) {
        return false;
    }
    // Items lose both marks; AddAdapterItem, AddNetworkItems and StoreNetworkItem set them again
    // for what is still there, and SweepNicItems judges the rest.
    if (pimpl->poslnkNics != nullptr) {
        for (auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__,
                                                                                __LINE__, 1));
             p != nullptr; p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p))) {
            p->blSeen = 0;
            p->blPresent = 0;
        }
        pimpl->poslnkNics->Unlock();
    }
    std::vector<OsGuid> vecWlan;
    // The WLAN interfaces decide which Wi-Fi adapters get network items; without the client the
    // list stays empty.
    uint32_t u32Error = pimpl->blWlan ? OsPlatWlanGet()->EnumInterfaces(&vecWlan) : 0;
    if (u32Error != 0) {
        OS_LOG(4, "usbpnp>>> WlanEnumInterfaces failed (this is okay, it just means we don't have any)...%u",
               u32Error);
    }
    for (const OsPlatNetif &osplatnetif : anetif) {
        if (IsExit("COsDnsNics::UpdateList")) {
            return false;
        }
        OsDnsNicItem osdnsnicitem;
        memset(&osdnsnicitem, 0, sizeof(osdnsnicitem));
        SStrCpy(osdnsnicitem.szFriendlyName, sizeof(osdnsnicitem.szFriendlyName), osplatnetif.szName);
        SStrCpy(osdnsnicitem.szDescription, sizeof(osdnsnicitem.szDescription), osplatnetif.szDescription);
        memcpy(&osdnsnicitem.guid, osplatnetif.au8Guid, sizeof(osdnsnicitem.guid));
        osdnsnicitem.u32IfType = osplatnetif.u32IfType;
        // An adapter counts as Wi-Fi here only when its type is Wi-Fi and the WLAN client lists
        // its GUID.
        bool blWlan = osplatnetif.u32IfType == OS_PLATNETIF_TYPE_WIFI &&
                      std::any_of(vecWlan.begin(), vecWlan.end(), [&](const OsGuid &a_guid) {
                          return memcmp(&a_guid, &osdnsnicitem.guid, sizeof(OsGuid)) == 0;
                      });
        AddNicItems(osplatnetif, &osdnsnicitem, blWlan, &blChanged);
    }
    // Sweeping before tracing and writing keeps removed items out of the log and nic.list, and
    // AutoConnect then works from the refreshed network items.
    SweepNicItems();
    TraceNicList();
    AutoConnect();
    bool blWritten = WriteNicList();
    // An exit during the pass skips the removal, so adapters are not dropped on a half-done pass.
    if (!IsExit("COsDnsNics::UpdateList") && pimpl->possocketinfolist != nullptr) {
        pimpl->possocketinfolist->RemoveAllUnusedAdapters(a_pfnRemoved, a_pvUser, &blChanged);
        Dump();
    }
    if (a_pblChanged != nullptr) {
        *a_pblChanged = blChanged;
    }
    // The result says whether nic.list was written; whether the socket set changed goes out
    // through *a_pblChanged.
    return blWritten;
}

// A Wi-Fi adapter with visible networks is listed through its network items; any other adapter, or
// one whose scan gave none, gets a single adapter item.
void COsDnsNics::AddNicItems(const OsPlatNetif &a_osplatnetif, const OsDnsNicItem *a_posdnsnicitemBase, bool a_blWlan,
                             bool *a_pblChanged)
{
    OsUsbSsid osusbssidCurrent;
    memset(&osusbssidCurrent, 0, sizeof(osusbssidCurrent));
    bool blNetworks = a_blWlan && AddNetworkItems(a_posdnsnicitemBase, &osusbssidCurrent);
    if (!blNetworks) {
        AddAdapterItem(a_osplatnetif, a_posdnsnicitemBase);
    }
    // An adapter that is down is listed in nic.list but gets no sockets.
    if (!a_osplatnetif.blUp) {
        return;
    }
    char szGuid[64];
    GuidText(&a_posdnsnicitemBase->guid, szGuid, sizeof(szGuid));
    // One OsDnsNic per IPv4 address, each stamped with the connected SSID so its socket record
    // carries the network its adapter is on.
    for (const in_addr &addr : a_osplatnetif.aaddrIpv4) {
        OsDnsNic osdnsnic;
        memset(&osdnsnic, 0, sizeof(osdnsnic));
        osdnsnic.u32Family = OS_DNSNIC_FAMILY_IPV4;
        osdnsnic.u32AdapterIndex = a_osplatnetif.u32Index;
        osdnsnic.sockaddrin.sin_family = AF_INET;
        osdnsnic.sockaddrin.sin_addr = addr;
        SStrCpy(osdnsnic.szDescription, sizeof(osdnsnic.szDescription), a_posdnsnicitemBase->szDescription);
        SStrCpy(osdnsnic.szFriendlyName, sizeof(osdnsnic.szFriendlyName), a_posdnsnicitemBase->szFriendlyName);
        SStrCpy(osdnsnic.szGuid, sizeof(osdnsnic.szGuid), szGuid);
        osdnsnic.u32Mtu = a_osplatnetif.u32Mtu;
        osdnsnic.osusbssid = osusbssidCurrent;
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> try nic <%s> <%s> <%s> <%s> <%s> <%s> %u <%s> %llu %llu", osdnsnic.szDnsSuffix,
                   osdnsnic.szDescription, osdnsnic.szFriendlyName, szGuid, osdnsnic.osusbssid.szSsid,
                   osdnsnic.osusbssid.szHex, a_osplatnetif.u32IfType, szGuid,
                   static_cast<unsigned long long>(a_osplatnetif.u64TransmitSpeed),
                   static_cast<unsigned long long>(a_osplatnetif.u64ReceiveSpeed));
        }
        // Find marks an address already open as found and it is skipped; only new addresses reach
        // AddAdapter.
        if (Find(&osdnsnic)) {
            continue;
        }
        osdnsnic.eosusbwire = a_osplatnetif.u32IfType == OS_PLATNETIF_TYPE_WIFI ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
        bool blAdded = false;
        if (!AddAdapter(&osdnsnic, &blAdded)) {
            OS_LOG(4, "usbpnp>>> AddAdapter failed...");
        }
        *a_pblChanged = *a_pblChanged || blAdded;
    }
}

void COsDnsNics::AddAdapterItem(const OsPlatNetif &a_osplatnetif, const OsDnsNicItem *a_posdnsnicitemBase)
{
    COsLnk *poslnk = m_posdnsnicsimpl->poslnkNics;
    if (poslnk == nullptr) {
        return;
    }
    bool blKnown = false;
    // Matched by GUID only; the first match is marked again and the walk stops.
    for (auto *p = static_cast<OsDnsNicItem *>(poslnk->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 1));
         p != nullptr; p = static_cast<OsDnsNicItem *>(poslnk->GetNext(p))) {
        if (memcmp(&p->guid, &a_posdnsnicitemBase->guid, sizeof(OsGuid)) == 0) {
            p->blSeen = 1;
            p->blPresent = 1;
            blKnown = true;
            break;
        }
    }
    poslnk->Unlock();
    if (blKnown) {
        return;
    }
    OsDnsNicItem osdnsnicitem = *a_posdnsnicitemBase;
    osdnsnicitem.blSeen = 1;
    osdnsnicitem.blPresent = 1;
    // blAdapter keeps this item out of the retry and expiry path in SweepNicItems; it goes only
    // when its adapter disappears.
    osdnsnicitem.blAdapter = 1;
    osdnsnicitem.blWifi = a_osplatnetif.u32IfType == OS_PLATNETIF_TYPE_WIFI ? 1 : 0;
    osdnsnicitem.blEther = a_osplatnetif.u32IfType == OS_PLATNETIF_TYPE_ETHERNET ? 1 : 0;
    if (!poslnk->Add(&osdnsnicitem)) {
        OS_LOG(1, "usbpnp>>> Add failed...");
    }
}

// On failure a_posusbssid is left as the caller set it, an empty SSID.
void COsDnsNics::QueryCurrentSsid(const OsGuid &a_guid, OsUsbSsid *a_posusbssid)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    OsPlatWlanConnection osplatwlanconnection{};
    uint32_t u32Error = OsPlatWlanGet()->QueryConnection(a_guid, &osplatwlanconnection);
    if (u32Error != 0) {
        OS_LOG(4, "usbpnp>>> WlanQueryInterface failed (we're probably not connected to an SSID)...%d",
               static_cast<int>(u32Error));
        return;
    }
    OsUsbSsidFromBytes(a_posusbssid, osplatwlanconnection.ssid.au8Ssid, osplatwlanconnection.ssid.u32Length);
    // Logs only when the SSID differs from the last one logged.
    if (strcmp(a_posusbssid->szSsid, pimpl->szLastSsid) == 0) {
        return;
    }
    OS_LOG(4, "usbpnp>>> wlan SSID..............%s", a_posusbssid->szSsid);
    OS_LOG(4, "usbpnp>>> wlan SSID hex..........%s", a_posusbssid->szHex);
    OS_LOG(4, "usbpnp>>> wlan Interface State...%d", static_cast<int>(osplatwlanconnection.u32State));
    OS_LOG(4, "usbpnp>>> wlan Signal quality....%d", static_cast<int>(osplatwlanconnection.u32SignalQuality));
    OS_LOG(4, "usbpnp>>> wlan TxRate............%d", static_cast<int>(osplatwlanconnection.u32TxRate));
    OS_LOG(4, "usbpnp>>> wlan RxRate............%d", static_cast<int>(osplatwlanconnection.u32RxRate));
    OS_LOG(4, "usbpnp>>> wlan data..............%s/%s %d %d/%d/%d flags=0x%x",
           osplatwlanconnection.szProfileName.c_str(), a_posusbssid->szSsid,
           static_cast<int>(osplatwlanconnection.u32Mode), static_cast<int>(osplatwlanconnection.u32BssType),
           static_cast<int>(osplatwlanconnection.u32SignalQuality), static_cast<int>(osplatwlanconnection.u32State),
           osplatwlanconnection.u32Flags);
    SStrCpy(pimpl->szLastSsid, sizeof(pimpl->szLastSsid), a_posusbssid->szSsid);
}

namespace {

const char *YesNo(bool a_bl)
{
    return a_bl ? "yes" : "no";
}

const char *AuthText(uint32_t a_u32Auth)
{
    static const char *const s_aszAuth[] = {"802.11 Open", "802.11 Shared", "WPA", "WPA-PSK", "WPA-None", "RSNA",
                                            "RSNA with PSK"};
    // Codes 1 to 7 are named; 0 and anything above 7 give null and are logged as Other.
    return a_u32Auth >= 1 && a_u32Auth <= 7 ? s_aszAuth[a_u32Auth - 1] : nullptr;
}

const char *CipherText(uint32_t a_u32Cipher)
{
    switch (a_u32Cipher) {
    case 0: return "None";
    case 1: return "WEP-40";
    case 2: return "TKIP";
    case 4: return "CCMP";
    case 5: return "WEP-104";
    case 0x101: return "WEP";
    default: return nullptr;
    }
}

void TraceNetwork(size_t a_sizetIndex, const OsPlatWlanNetwork &a_network, const OsUsbSsid &a_osusbssid)
{
    OS_LOG(4, "usbpnp>>> wlan #%d", static_cast<int>(a_sizetIndex));
    OS_LOG(4, "usbpnp>>> wlan Profile Name..............%s", a_network.szProfileName.c_str());
    if (a_osusbssid.szHex[0] != '\0') {
        OS_LOG(4, "usbpnp>>> wlan SSID......................%s", a_osusbssid.szSsid);
    } else {
        OS_LOG(4, "usbpnp>>> wlan SSID......................(none)");
    }
    OS_LOG(4, "usbpnp>>> wlan SSID HEX..................%s", a_osusbssid.szHex);
    if (a_network.u32BssType == 1 || a_network.u32BssType == 2) {
        OS_LOG(4, "usbpnp>>> wlan BSS Network type..........%s",
               a_network.u32BssType == 1 ? "Infrastructure" : "Independent");
    } else {
        OS_LOG(4, "usbpnp>>> wlan BSS Network type..........Other (%lu)",
               static_cast<unsigned long>(a_network.u32BssType));
    }
    OS_LOG(4, "usbpnp>>> wlan BSSIDs Total..............%u", a_network.u32Bssids);
    if (a_network.blConnectable) {
        OS_LOG(4, "usbpnp>>> wlan Connectable...............yes");
    } else {
        OS_LOG(4, "usbpnp>>> wlan Connectable...............no (WLAN_REASON_CODE_%u)",
               a_network.u32NotConnectableReason);
    }
    OS_LOG(4, "usbpnp>>> wlan PHY Types Total...........%u", a_network.u32PhyTypes);
    OS_LOG(4, "usbpnp>>> wlan Signal Quality............%i dBm", a_network.lSignalDbm);
    OS_LOG(4, "usbpnp>>> wlan Security Enabled..........%s", YesNo(a_network.blSecurityEnabled));
    const char *pszAuth = AuthText(a_network.u32Auth);
    if (pszAuth != nullptr) {
        OS_LOG(4, "usbpnp>>> wlan Authentication............%s", pszAuth);
    } else {
        OS_LOG(4, "usbpnp>>> wlan Authentication............Other (%lu)",
               static_cast<unsigned long>(a_network.u32Auth));
    }
    const char *pszCipher = CipherText(a_network.u32Cipher);
    if (pszCipher != nullptr) {
        OS_LOG(4, "usbpnp>>> wlan Cipher....................%s", pszCipher);
    } else {
        OS_LOG(4, "usbpnp>>> wlan Cipher....................Other (%lu)",
               static_cast<unsigned long>(a_network.u32Cipher));
    }
    OS_LOG(4, "usbpnp>>> wlan Network Connected.........%s",
           YesNo((a_network.u32Flags & OS_PLATWLAN_NETWORK_CONNECTED) != 0));
    OS_LOG(4, "usbpnp>>> wlan Has Profile...............%s",
           YesNo((a_network.u32Flags & OS_PLATWLAN_NETWORK_HAS_PROFILE) != 0));
    OS_LOG(4, "usbpnp>>> wlan Console Profile...........%s",
           YesNo((a_network.u32Flags & OS_PLATWLAN_NETWORK_CONSOLE_PROFILE) != 0));
}

} // namespace

// Every item of this adapter is marked present first, so networks missing from this scan go
// through the retry and expiry path instead of being dropped at once.
bool COsDnsNics::AddNetworkItems(const OsDnsNicItem *a_posdnsnicitemBase, OsUsbSsid *a_posusbssidCurrent)
{
    COsLnk *poslnk = m_posdnsnicsimpl->poslnkNics;
    if (poslnk == nullptr) {
        return false;
    }
    for (auto *p = static_cast<OsDnsNicItem *>(poslnk->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 1));
         p != nullptr; p = static_cast<OsDnsNicItem *>(poslnk->GetNext(p))) {
        if (memcmp(&p->guid, &a_posdnsnicitemBase->guid, sizeof(OsGuid)) == 0) {
            p->blPresent = 1;
        }
    }
    poslnk->Unlock();
    // The connected SSID starts as the one the connection query reports and is replaced below by
    // any network flagged connected.
    QueryCurrentSsid(a_posdnsnicitemBase->guid, a_posusbssidCurrent);
    std::vector<OsPlatWlanNetwork> vecNetworks;
    uint32_t u32Error = OsPlatWlanGet()->GetAvailableNetworks(a_posdnsnicitemBase->guid, &vecNetworks);
    if (u32Error != 0) {
        OS_LOG(4, "usbpnp>>> WlanGetAvailableNetworkList failed...%d", static_cast<int>(u32Error));
        // A failed network list makes the caller add a plain adapter item.
        return false;
    }
    bool blAny = false;
    for (size_t sizetIndex = 0; sizetIndex < vecNetworks.size(); ++sizetIndex) {
        const OsPlatWlanNetwork &network = vecNetworks[sizetIndex];
        OsDnsNicItem osdnsnicitem = *a_posdnsnicitemBase;
        OsUsbSsidFromBytes(&osdnsnicitem.osusbssid, network.ssid.au8Ssid,
                           network.ssid.u32Length);
        SStrCpy(osdnsnicitem.szProfileName, sizeof(osdnsnicitem.szProfileName), network.szProfileName.c_str());
        osdnsnicitem.blConnected = (network.u32Flags & OS_PLATWLAN_NETWORK_CONNECTED) != 0 ? 1 : 0;
        if (osdnsnicitem.blConnected != 0) {
            *a_posusbssidCurrent = osdnsnicitem.osusbssid;
        }
        if (IsNetTrace() != 0) {
            TraceNetwork(sizetIndex, network, osdnsnicitem.osusbssid);
        }
        // Networks without an SSID are not stored; true comes back only when at least one was.
        if (osdnsnicitem.osusbssid.szHex[0] != '\0') {
            StoreNetworkItem(&osdnsnicitem);
            blAny = true;
        }
    }
    return blAny;
}

// A network already listed is refreshed; a new one goes behind its
// adapter's first item, so nic.list keeps an adapter's entries together.
void COsDnsNics::StoreNetworkItem(OsDnsNicItem *a_posdnsnicitem)
{
    // Each store renews the retry count and the expiry time from the configuration.
    COsLnk *poslnk = m_posdnsnicsimpl->poslnkNics;
    a_posdnsnicitem->blSeen = 1;
    a_posdnsnicitem->blPresent = 1;
    a_posdnsnicitem->blWifi = 1;
    a_posdnsnicitem->u32RetriesLeft = static_cast<uint32_t>(OsCfgLong(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES, 1, 10));
    a_posdnsnicitem->u64Expiry = static_cast<uint64_t>(OsTimeSeconds()) +
                                 static_cast<uint64_t>(OsCfgLong(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT, 1, 10));
    const OsDnsNicItem *pAfter = nullptr;
    for (auto *p = static_cast<OsDnsNicItem *>(poslnk->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 1));
         p != nullptr; p = static_cast<OsDnsNicItem *>(poslnk->GetNext(p))) {
        if (memcmp(&p->guid, &a_posdnsnicitem->guid, sizeof(OsGuid)) != 0) {
            continue;
        }
        // The adapter's first item becomes the insertion point for a new network.
        pAfter = pAfter != nullptr ? pAfter : p;
        // A network item is identified by adapter GUID, SSID hex and profile name, so one SSID
        // with two profiles gives two items.
        if (strcmp(p->osusbssid.szHex, a_posdnsnicitem->osusbssid.szHex) == 0 &&
            strcmp(p->szProfileName, a_posdnsnicitem->szProfileName) == 0) {
            p->blSeen = 1;
            p->blPresent = 1;
            p->blWifi = 1;
            p->u32IfType = a_posdnsnicitem->u32IfType;
            p->u32RetriesLeft = a_posdnsnicitem->u32RetriesLeft;
            p->u64Expiry = a_posdnsnicitem->u64Expiry;
            p->blConnected = a_posdnsnicitem->blConnected;
            poslnk->Unlock();
            return;
        }
    }
    poslnk->Unlock();
    // With no item of this adapter yet, pAfter is null and the list places the item itself.
    if (!poslnk->Add(a_posdnsnicitem, pAfter)) {
        OS_LOG(1, "usbpnp>>> Add failed...");
    }
}

// An item whose adapter was not found is removed at once. A network item present but not seen
// counts u32RetriesLeft down while it is above 1, and at 1 is removed only once the time is past
// u64Expiry. Example: with 3 retries left the count drops to 2, then 1, and the item goes on the
// first unseen visit after its expiry.
void COsDnsNics::SweepNicItems()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl->poslnkNics == nullptr) {
        return;
    }
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 1));
    while (p != nullptr) {
        char szGuid[64];
        GuidText(&p->guid, szGuid, sizeof(szGuid));
        const char *pszWhy = nullptr;
        if (p->blPresent == 0) {
            pszWhy = "usbpnp>>> network removed (found is false)...<%s> <%s> <%s> <%s>";
        } else if (p->blAdapter == 0 && p->blSeen == 0) {
            if (p->u32RetriesLeft > 1) {
                --p->u32RetriesLeft;
            } else if (u64Now > p->u64Expiry) {
                pszWhy = "usbpnp>>> network removed (retry limit hit)...<%s> <%s> <%s> <%s>";
            }
        }
        if (pszWhy == nullptr) {
            p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p));
            continue;
        }
        OS_LOG(4, pszWhy, p->szFriendlyName, szGuid, p->osusbssid.szSsid, p->szProfileName);
        // Delete takes a key, so the item is copied out before its node is freed; the walk then
        // restarts from the head because p no longer points into the list.
        OsDnsNicItem osdnsnicitemKey = *p;
        pimpl->poslnkNics->Delete(&osdnsnicitemKey, 0, 0);
        p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 0));
    }
    pimpl->poslnkNics->Unlock();
}

void COsDnsNics::TraceNicList()
{
    COsLnk *poslnk = m_posdnsnicsimpl->poslnkNics;
    if (poslnk == nullptr || IsNetTrace() == 0) {
        return;
    }
    const OsDnsNicItem *pPrevious = nullptr;
    for (auto *p = static_cast<OsDnsNicItem *>(poslnk->GetFirst("COsDnsNics::UpdateList", __FILE__, __LINE__, 1));
         p != nullptr; p = static_cast<OsDnsNicItem *>(poslnk->GetNext(p))) {
        // A header is logged whenever the GUID changes, which relies on StoreNetworkItem keeping
        // an adapter's items together.
        if (pPrevious == nullptr || memcmp(&pPrevious->guid, &p->guid, sizeof(OsGuid)) != 0) {
            char szGuid[64];
            GuidText(&p->guid, szGuid, sizeof(szGuid));
            OS_LOG(4, "usbpnp>>> SSID NIC:     <%s>", p->szFriendlyName);
            OS_LOG(4, "usbpnp>>>      GUID:    <%s>", szGuid);
        }
        if (p->osusbssid.szHex[0] != '\0') {
            OS_LOG(4, "usbpnp>>>      SSID:    <%s>", p->osusbssid.szSsid);
            OS_LOG(4, "usbpnp>>>      SSIDHEX: <%s>", p->osusbssid.szHex);
        }
        pPrevious = p;
    }
    poslnk->Unlock();
}

// Writes only text that fit whole; true means nic.list was written.
bool COsDnsNics::WriteNicList()
{
    std::vector<char> achText(kNicListSize);
    char szPath[1024];
    if (!NicsGet(achText.data(), achText.size()) || !OsUsbServicePath(szPath, sizeof(szPath), "lists", "nic.list")) {
        return false;
    }
    if (OsUsbListFileWrite("nic.list", szPath, std::string(achText.data()), __FILE__, __LINE__) != OS_STS_SUCCESS) {
        return false;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", achText.data());
    return true;
}

// Checked again under mutexUpdate: an address already open answers true with *a_pblAdded left
// false.
bool COsDnsNics::AddAdapter(const OsDnsNic *a_posdnsnic, bool *a_pblAdded)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (a_pblAdded != nullptr) {
        *a_pblAdded = false;
    }
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    if (Find(a_posdnsnic)) {
        return true;
    }
    // With a forced list, other adapters are skipped but still answer true. Example: with 3 and 7
    // forced, index 5 is logged and skipped.
    if (pimpl->au32Forced[0] != 0 &&
        std::find(std::begin(pimpl->au32Forced), std::end(pimpl->au32Forced), a_posdnsnic->u32AdapterIndex) ==
            std::end(pimpl->au32Forced)) {
        OS_LOG(4, "usbpnp>>> ForceAdapterIndex skipping...%d", static_cast<int>(a_posdnsnic->u32AdapterIndex));
        return true;
    }
    // Only IPv4 addresses are enumerated; IPv6 records are never made.
    if (a_posdnsnic->u32Family != OS_DNSNIC_FAMILY_IPV4) {
        OS_LOG(1, "usbpnp>>> unrecognized family: %u %s", a_posdnsnic->u32Family, a_posdnsnic->szDescription);
        return false;
    }
    OsSocketInfo ossocketinfo;
    memset(&ossocketinfo, 0, sizeof(ossocketinfo));
    ossocketinfo.lSocketRecv = -1;
    ossocketinfo.lSocketSend = -1;
    ossocketinfo.osdnsnic = *a_posdnsnic;
    // On failure OpenSockets may leave either socket open; both are closed here, and CloseFd
    // ignores those still -1.
    if (!OpenSockets(a_posdnsnic, &ossocketinfo)) {
        CloseFd(&ossocketinfo.lSocketRecv);
        CloseFd(&ossocketinfo.lSocketSend);
        return false;
    }
    // If the list does not take the record, its sockets are closed here so they are not left open.
    if (!pimpl->possocketinfolist->Add(&ossocketinfo)) {
        OS_LOG(1, "usbpnp>>> mdns add failed: %u %s", a_posdnsnic->u32AdapterIndex, a_posdnsnic->szDescription);
        CloseFd(&ossocketinfo.lSocketRecv);
        CloseFd(&ossocketinfo.lSocketSend);
        return false;
    }
    if (a_pblAdded != nullptr) {
        *a_pblAdded = true;
    }
    return true;
}

namespace {

// One step of making a socket: false, logged with the adapter, on failure.
bool Step(bool a_blDone, const char *a_szFormat, const OsDnsNic *a_posdnsnic)
{
    // The format must take the adapter index and description, in that order.
    if (!a_blDone) {
        OS_LOG(1, a_szFormat, a_posdnsnic->u32AdapterIndex, a_posdnsnic->szDescription);
    }
    return a_blDone;
}

// Sets an int socket option; true on success.
bool SetInt(int a_lFd, int a_lLevel, int a_lName, int a_lValue)
{
    return setsockopt(a_lFd, a_lLevel, a_lName, &a_lValue, sizeof(a_lValue)) == 0;
}

// A socket with its address reused, the hop limit set, and no traffic of
// groups joined on other adapters (Linux delivers it by default).
int CommonSocket(const OsDnsNic *a_posdnsnic)
{
    // Non-blocking so ReceiveAll can drain until EAGAIN; close-on-exec so the descriptor is not
    // kept across an exec.
    int lFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (!Step(lFd >= 0, "usbpnp>>> socket failed: %u %s", a_posdnsnic)) {
        return -1;
    }
    // Address reuse lets each adapter's receive socket bind the same port on the any address.
    if (!Step(SetInt(lFd, SOL_SOCKET, SO_REUSEADDR, 1), "usbpnp>>> setsockopt(SO_REUSEADDR) failed: %u %s",
              a_posdnsnic)) {
        close(lFd);
        return -1;
    }
    // A failed hop setting is only logged; the socket is still used.
    Step(SetInt(lFd, IPPROTO_IP, IP_MULTICAST_TTL, OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEHOPS, 1, 10)),
         "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s", a_posdnsnic);
    // The results of these two settings are not checked.
    SetInt(lFd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    SetInt(lFd, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
    return lFd;
}

bool Bind(int a_lFd, in_addr a_addr)
{
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(kMdnsPort);
    sockaddrin.sin_addr = a_addr;
    return bind(a_lFd, reinterpret_cast<const sockaddr *>(&sockaddrin), sizeof(sockaddrin)) == 0;
}

} // namespace

// Builds the pair for one address: the receive socket binds every address and joins the group on
// this adapter, the send socket is tied to the adapter's address. On false the sockets stay in
// a_possocketinfo for AddAdapter to close.
bool COsDnsNics::OpenSockets(const OsDnsNic *a_posdnsnic, OsSocketInfo *a_possocketinfo)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    a_possocketinfo->lSocketRecv = CommonSocket(a_posdnsnic);
    if (a_possocketinfo->lSocketRecv < 0) {
        return false;
    }
    in_addr addrAny{};
    addrAny.s_addr = htonl(INADDR_ANY);
    if (!Step(Bind(a_possocketinfo->lSocketRecv, addrAny), "usbpnp>>> bind failed: %u %s", a_posdnsnic)) {
        return false;
    }
    ip_mreq mreq{};
    inet_pton(AF_INET, kMdnsGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = a_posdnsnic->sockaddrin.sin_addr;
    // Joining is tried lTries times, lDelay ms apart, and an exit during a pause stops at once;
    // errno is taken right after each try, so the logged value belongs to the last attempt.
    int32_t lTries = OsCfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES, 10, 10);
    int32_t lDelay = OsCfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, 500, 10);
    bool blJoined = false;
    int lErrno = 0;
    for (int32_t lTry = 0; lTry < lTries && !blJoined; ++lTry) {
        blJoined = setsockopt(a_possocketinfo->lSocketRecv, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
        lErrno = errno;
        if (!blJoined && !OsDnsWait(lDelay, pimpl->peventExit)) {
            break;
        }
    }
    if (!blJoined) {
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> setsockopt(IP_ADD_MEMBERSHIP): %d %u %s", lErrno, a_posdnsnic->u32AdapterIndex,
                   a_posdnsnic->szDescription);
        }
        return false;
    }
    char szAddress[64];
    AddressText(a_posdnsnic, szAddress, sizeof(szAddress));
    OS_LOG(4, "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv4=%s port=5353", a_posdnsnic->u32AdapterIndex,
           WireText(a_posdnsnic->eosusbwire), a_posdnsnic->szDescription, szAddress);

    int lFd = CommonSocket(a_posdnsnic);
    a_possocketinfo->lSocketSend = lFd;
    if (lFd < 0) {
        return false;
    }
    // Loopback keeps multicast sent here visible to group members on this host; its failure is
    // only logged.
    Step(SetInt(lFd, IPPROTO_IP, IP_MULTICAST_LOOP, 1), "usbpnp>>> setsockopt(IP_MULTICAST_LOOP) failed: %u %s",
         a_posdnsnic);
    in_addr addr = a_posdnsnic->sockaddrin.sin_addr;
    // The multicast interface and the bind to the adapter's address tie this socket's traffic to
    // one adapter; either failing fails the pair.
    return Step(setsockopt(lFd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)) == 0,
                "usbpnp>>> setsockopt(IP_MULTICAST_IF) failed: %u %s", a_posdnsnic) &&
           Step(Bind(lFd, addr), "usbpnp>>> bind failed: %u %s", a_posdnsnic);
}

// The key carries only the adapter's data; the list's Remove decides how it matches.
void COsDnsNics::RemoveAdapter(const OsDnsNic *a_posdnsnic)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    OsSocketInfo ossocketinfoKey;
    memset(&ossocketinfoKey, 0, sizeof(ossocketinfoKey));
    ossocketinfoKey.osdnsnic = *a_posdnsnic;
    pimpl->possocketinfolist->Remove(&ossocketinfoKey, 0);
}

// The first record with the same address is marked found, which keeps it through
// RemoveAllUnusedAdapters.
bool COsDnsNics::Find(const OsDnsNic *a_posdnsnic)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return false;
    }
    bool blFound = false;
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::Find", __FILE__, __LINE__); p != nullptr;
         p = pimpl->possocketinfolist->GetNext(p)) {
        if (OsSocketInfoSameAddress(&p->osdnsnic, a_posdnsnic)) {
            pimpl->possocketinfolist->SetFound(p);
            blFound = true;
            break;
        }
    }
    pimpl->possocketinfolist->Unlock();
    return blFound;
}

// Copies the nic out of the first record with this index, so the caller holds no lock on the list.
bool COsDnsNics::FindSocketInfo(uint32_t a_u32AdapterIndex, OsDnsNic *a_posdnsnic)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || a_posdnsnic == nullptr || pimpl->possocketinfolist == nullptr) {
        return false;
    }
    bool blFound = false;
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::FindSocketInfo", __FILE__, __LINE__);
         p != nullptr; p = pimpl->possocketinfolist->GetNext(p)) {
        if (p->osdnsnic.u32AdapterIndex == a_u32AdapterIndex) {
            *a_posdnsnic = p->osdnsnic;
            blFound = true;
            break;
        }
    }
    pimpl->possocketinfolist->Unlock();
    return blFound;
}

// Builds the niclist document: one nic element per run of items with the same GUID, holding an
// ssid element for each item with SSID hex. Text from outside is escaped into CDATA, while the
// GUID and hex are written as they are. On overflow the buffer is emptied and false comes back.
bool COsDnsNics::NicsGet(char *a_szBuffer, size_t a_sizetBuffer)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(1, "null argument...");
        return false;
    }
    CNicListText text(a_szBuffer, a_sizetBuffer);
    text.Add("\t<niclist>\r\n");
    if (pimpl != nullptr && pimpl->poslnkNics != nullptr) {
        const OsDnsNicItem *pPrevious = nullptr;
        // The walk stops as soon as the text no longer fits.
        for (auto *p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetFirst("COsDnsNics::NicsGet", __FILE__,
                                                                                __LINE__, 1));
             p != nullptr && text.Fits(); p = static_cast<OsDnsNicItem *>(pimpl->poslnkNics->GetNext(p))) {
            if (pPrevious == nullptr || memcmp(&pPrevious->guid, &p->guid, sizeof(OsGuid)) != 0) {
                // A change of GUID closes the previous nic before opening the next.
                if (pPrevious != nullptr) {
                    text.Add("\t\t</nic>\r\n");
                }
                char szGuid[64];
                GuidText(&p->guid, szGuid, sizeof(szGuid));
                text.Add("\t\t<nic>\r\n");
                text.AddValue("\t\t\t<nicfriendlyname><![CDATA[%s]]></nicfriendlyname>\r\n", p->szFriendlyName);
                text.AddValue("\t\t\t<nicdescription><![CDATA[%s]]></nicdescription>\r\n", p->szDescription);
                text.Add("\t\t\t<nicguid>%s</nicguid>\r\n", szGuid);
                text.AddValue("\t\t\t<dnssuffix><![CDATA[%s]]></dnssuffix>\r\n", p->szDnsSuffix);
                text.Add("\t\t\t<iftype>%d</iftype>\r\n", static_cast<int>(p->u32IfType));
                if (p->blWifi != 0) {
                    text.Add("\t\t\t<wifi>true</wifi>\r\n");
                }
                if (p->blEther != 0) {
                    text.Add("\t\t\t<ether>true</ether>\r\n");
                }
            }
            if (p->osusbssid.szHex[0] != '\0') {
                text.Add("\t\t\t<ssid>\r\n");
                text.AddValue("\t\t\t\t<ssidname><![CDATA[%s]]></ssidname>\r\n", p->osusbssid.szSsid);
                text.Add("\t\t\t\t<ssidnamehex><![CDATA[%s]]></ssidnamehex>\r\n", p->osusbssid.szHex);
                text.AddValue("\t\t\t\t<ssidprofile><![CDATA[%s]]></ssidprofile>\r\n", p->szProfileName);
                text.Add("\t\t\t\t<connected>%s</connected>\r\n\t\t\t</ssid>\r\n",
                         p->blConnected != 0 ? "true" : "false");
            }
            pPrevious = p;
        }
        pimpl->poslnkNics->Unlock();
        // The last nic is closed after the walk, and only when there was one.
        if (pPrevious != nullptr) {
            text.Add("\t\t</nic>\r\n");
        }
    }
    text.Add("\t</niclist>");
    if (!text.Fits()) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsGet: the list does not fit...%u", static_cast<unsigned>(a_sizetBuffer));
        a_szBuffer[0] = '\0';
    }
    return text.Fits();
}

// Lists the socket records to the log under net trace and to the console under console trace; with
// neither it returns before locking.
void COsDnsNics::Dump()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    bool blLog = IsNetTrace() != 0;
    bool blConsole = OsMonitorConsoleTraceGet();
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr || (!blLog && !blConsole)) {
        return;
    }
    if (blLog) {
        OS_LOG(4, "usbpnp>>> mdns list of NICS...");
    }
    if (blConsole) {
        printf("\r\n*** List of NICs ***\r\n");
    }
    for (OsSocketInfo *p = pimpl->possocketinfolist->GetFirst("COsDnsNics::Dump", __FILE__, __LINE__); p != nullptr;
         p = pimpl->possocketinfolist->GetNext(p)) {
        uint32_t u32Index = p->osdnsnic.u32AdapterIndex;
        if (p->osdnsnic.u32Family == OS_DNSNIC_FAMILY_IPV4) {
            char szAddress[64];
            AddressText(&p->osdnsnic, szAddress, sizeof(szAddress));
            if (blLog) {
                OS_LOG(4, "usbpnp>>> mdns dmp nic %03u  AF_INET   %s", u32Index, szAddress);
            }
            if (blConsole) {
                printf("%03u  AF_INET   %s\r\n", u32Index, szAddress);
            }
            continue;
        }
        if (blLog) {
            OS_LOG(4, "usbpnp>>> mdns dmp nic %03u  %-7u   ???", u32Index, p->osdnsnic.u32Family);
        }
        if (blConsole) {
            printf("%03u  %-7u   ???\r\n", u32Index, p->osdnsnic.u32Family);
        }
    }
    pimpl->possocketinfolist->Unlock();
    if (blConsole) {
        fflush(stdout);
    }
}

// With SocketInfoGetNext and SocketInfoUnlock this is the list's walk for other code: GetFirst
// locks, and each walk ends with SocketInfoUnlock, as the socket-list walks in this file unlock
// after their loop even when nothing was found.
OsSocketInfo *COsDnsNics::SocketInfoGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr) {
        return nullptr;
    }
    return pimpl->possocketinfolist->GetFirst(a_szOwner, a_szFile, a_lLine);
}

OsSocketInfo *COsDnsNics::SocketInfoGetNext(const OsSocketInfo *a_possocketinfo)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl == nullptr || pimpl->possocketinfolist == nullptr) {
        return nullptr;
    }
    return pimpl->possocketinfolist->GetNext(a_possocketinfo);
}

void COsDnsNics::SocketInfoUnlock()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    if (pimpl != nullptr && pimpl->possocketinfolist != nullptr) {
        pimpl->possocketinfolist->Unlock();
    }
}

// Joins the network the request names on its adapter, with the profile
// file given or one made from the request; false without a WLAN back end.
bool COsDnsNics::NicsSet(const char *a_szPath, const char *a_szDocument)
{
    // The request's values come from its XML elements; the Wi-Fi change itself runs under
    // mutexUpdate after they pass validation.
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: enter <%s> <%s>", a_szPath != nullptr ? a_szPath : "",
           a_szDocument != nullptr ? a_szDocument : "");
    if (a_szDocument == nullptr || a_szDocument[0] == '\0') {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    if (pimpl == nullptr || !pimpl->blWlan) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed...");
        return false;
    }
    std::string szSave, szFriendlyName, szGuid, szSsid, szHex, szProfile;
    // Each value must fit its room with a terminator; the SSID text and hex rooms are those of
    // OsUsbSsid.
    bool blFits = RequestValue(a_szDocument, "save", 16, &szSave) &&
                  RequestValue(a_szDocument, "nicfriendlyname", 256, &szFriendlyName) &&
                  RequestValue(a_szDocument, "nicguid", 64, &szGuid) &&
                  RequestValue(a_szDocument, "ssidname", sizeof(OsUsbSsid::szSsid), &szSsid) &&
                  RequestValue(a_szDocument, "ssidprofile", 256, &szProfile);
    bool blHexFits = RequestValue(a_szDocument, "ssidnamehex", sizeof(OsUsbSsid::szHex), &szHex);
    if (!blHexFits) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit SSID is greater then 32...<%s> <%s>", szSsid.c_str(),
               szHex.c_str());
        return false;
    }
    // A cut value would name another network or adapter; an odd hex text
    // names no network at all.
    if (!blFits || szHex.size() % 2 != 0) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    OsUsbSsid osusbssid;
    memset(&osusbssid, 0, sizeof(osusbssid));
    SStrCpy(osusbssid.szSsid, sizeof(osusbssid.szSsid), szSsid.c_str());
    SStrCpy(osusbssid.szHex, sizeof(osusbssid.szHex), szHex.c_str());
    // The hex form wins; the SSID text is used only when no hex came. Example: hex "414243" names
    // a three-byte SSID.
    if (osusbssid.szHex[0] != '\0') {
        OsUsbSsidFromHex(&osusbssid, szHex.c_str());
    } else {
        OsUsbSsidFromName(&osusbssid, szSsid.c_str());
    }
    // The friendly name, the GUID and an SSID are all required.
    if (szFriendlyName.empty() || szGuid.empty() || osusbssid.szHex[0] == '\0') {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    OsGuid guid;
    if (!StrToGuid(&guid, szGuid.c_str(), true)) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit bad guid...<%s>", szGuid.c_str());
        return false;
    }
    // Held to the end, so the join does not overlap an adapter update or a revert.
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    OsPlatWlanSsid ssid = SsidOf(osusbssid);
    OsPlatWlanConnection osplatwlanconnectionOld{};
    uint32_t u32Error = posplatwlan->QueryConnection(guid, &osplatwlanconnectionOld);
    bool blConnected = u32Error == 0;
    if (!blConnected) {
        OS_LOG(4,
               "usbpnp>>> COsDnsNics::NicsSet: WlanQueryInterface failed (we're probably not connected to an SSID)"
               "...%d %p <%s>",
               static_cast<int>(u32Error), static_cast<void *>(nullptr), szGuid.c_str());
    } else if (SameSsid(osplatwlanconnectionOld.ssid, ssid)) {
        // Already on this network: nothing is changed and no revert state is saved.
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<%s> <%s>",
               osusbssid.szSsid, osusbssid.szHex);
        return true;
    }
    std::string szProfileName = SsidProfileText(ssid);
    std::string szProfileText;
    // A valid .profile beside the request is used as it is, named by its own <name> when it has
    // one; otherwise a template is made under the request's profile name, or the SSID when that is
    // empty.
    if (ReadProfileFile(a_szPath, &szProfileText)) {
        char szName[256];
        if (OsXmlGetTagValue(szProfileText.c_str(), "<name>", "</name>", szName, sizeof(szName), false)) {
            szProfileName = szName;
        }
    } else {
        if (szProfile.empty()) {
            szProfile = osusbssid.szSsid;
        }
        szProfileName = szProfile;
        szProfileText = TemplateProfile(szProfile, osusbssid.szHex, osusbssid.szSsid);
    }
    bool blOldOurs = false;
    // Whether the old profile carries the marker is read before connecting, for DropProfile after
    // the switch.
    if (blConnected && !osplatwlanconnectionOld.szProfileName.empty()) {
        std::string szData;
        u32Error = posplatwlan->GetProfileCustomUserData(guid, osplatwlanconnectionOld.szProfileName, &szData);
        if (u32Error != 0) {
            OS_LOG(4,
                   "usbpnp>>> COsDnsNics::NicsSet: WlangetProfileCustomUserData failed (this is okay, it just means we"
                   " don't have one)...%u",
                   u32Error);
        }
        blOldOurs = u32Error == 0 && IsOurData(szData);
    }
    // A stored profile that already names the network is reused under its own name; only when none
    // does is the prepared profile installed and marked. A failed marker write is tolerated, but
    // DropProfile then leaves that profile alone later.
    if (!FindProfile(guid, osusbssid.szHex, SsidProfileText(ssid), &szProfileName)) {
        uint32_t u32Reason = 0;
        u32Error = posplatwlan->SetProfile(guid, szProfileText, &u32Reason);
        if (u32Error != 0) {
            OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...%u %u", u32Error, u32Reason);
            return false;
        }
        u32Error = posplatwlan->SetProfileCustomUserData(guid, szProfileName, std::string(kOurData, kOurDataLength));
        if (u32Error != 0) {
            OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: WlanSetProfileCustomUserData failed (we're okay with this)...%u",
                   u32Error);
        }
    }
    OsPlatWlanConnection osplatwlanconnectionNew{};
    osplatwlanconnectionNew.u32Mode = OS_PLATWLAN_MODE_PROFILE;
    osplatwlanconnectionNew.u32BssType = OS_PLATWLAN_BSS_ANY;
    osplatwlanconnectionNew.ssid = ssid;
    osplatwlanconnectionNew.szProfileName = szProfileName;
    u32Error = posplatwlan->Connect(guid, osplatwlanconnectionNew);
    if (u32Error != 0) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsSet: exit WlanConnect failed...%u <%s> <%s> <%s>", u32Error,
               osusbssid.szSsid, osusbssid.szHex, szProfileName.c_str());
        return false;
    }
    // The old profile is dropped only after the new connection was accepted, and only when it
    // carries the marker.
    if (blConnected && !osplatwlanconnectionOld.szProfileName.empty()) {
        DropProfile("COsDnsNics::NicsSet", guid, osplatwlanconnectionOld.szProfileName, blOldOurs);
    }
    // Revert state is saved only for the exact text "true", replacing any earlier saved state.
    if (szSave == "true") {
        SaveState(guid, szFriendlyName, blConnected ? &osplatwlanconnectionOld : nullptr, ssid, szProfileName);
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: exit.");
    return true;
}

// Returns the first stored profile whose SSIDConfig names the hex or SSID text; unreadable
// profiles are skipped, and a failed list gives false, so the caller installs its own.
bool COsDnsNics::FindProfile(const OsGuid &a_guid, const char *a_szHex, const std::string &a_szSsid,
                             std::string *a_pszProfileName)
{
    std::vector<OsPlatWlanProfileInfo> vecProfiles;
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    uint32_t u32Error = posplatwlan->GetProfileList(a_guid, &vecProfiles);
    if (u32Error != 0) {
        OS_LOG(4, "usbpnp>>> WlanGetProfileList failed (this is okay, it just means we don't have one)...%u", u32Error);
        return false;
    }
    OS_LOG(4, "usbpnp>>> %u profiles found, looking for the first one with SSID=%s...",
           static_cast<unsigned>(vecProfiles.size()), a_szSsid.c_str());
    for (size_t sizetIndex = 0; sizetIndex < vecProfiles.size(); ++sizetIndex) {
        const OsPlatWlanProfileInfo &info = vecProfiles[sizetIndex];
        OS_LOG(4, "usbpnp>>> WlanGetProfileList(%d)...<%s> flags=0x%x", static_cast<int>(sizetIndex),
               info.szName.c_str(), info.u32Flags);
        std::string szXml;
        if (posplatwlan->GetProfile(a_guid, info.szName, &szXml) != 0) {
            OS_LOG(4, "usbpnp>>> WlanGetProfileList failed (skipping to the next one)...");
            continue;
        }
        if (ProfileNamesSsid(szXml, a_szHex, a_szSsid)) {
            OS_LOG(4, "usbpnp>>> WlanGetProfileList(%d)...%s (we'll use this profile)", static_cast<int>(sizetIndex),
                   info.szName.c_str());
            *a_pszProfileName = info.szName;
            return true;
        }
    }
    return false;
}

// Profiles without the marker are never deleted.
void COsDnsNics::DropProfile(const char *a_szWhere, const OsGuid &a_guid, const std::string &a_szName, bool a_blOurs)
{
    if (!a_blOurs) {
        OS_LOG(4, "usbpnp>>> %s: not our profile, leave it alone...<%s>", a_szWhere, a_szName.c_str());
        return;
    }
    OS_LOG(4, "usbpnp>>> %s: deleting old profile...<%s>", a_szWhere, a_szName.c_str());
    uint32_t u32Error = OsPlatWlanGet()->DeleteProfile(a_guid, a_szName);
    if (u32Error != 0) {
        OS_LOG(1, "usbpnp>>> %s: WlanDeleteProfile failed...%u", a_szWhere, u32Error);
    }
}

// Only the latest saved join can be reverted. The friendly name is cut to 255 characters; without
// a previous connection only blNoPrevious is noted.
void COsDnsNics::SaveState(const OsGuid &a_guid, const std::string &a_szFriendlyName,
                           const OsPlatWlanConnection *a_posplatwlanconnectionOld, const OsPlatWlanSsid &a_ssidNew,
                           const std::string &a_szProfileNew)
{
    OsDnsWlanSaved &saved = m_posdnsnicsimpl->saved;
    saved = OsDnsWlanSaved{};
    saved.blValid = true;
    saved.guid = a_guid;
    saved.ssidNew = a_ssidNew;
    saved.szProfileNew = a_szProfileNew;
    if (a_posplatwlanconnectionOld == nullptr) {
        OS_LOG(4,
               "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information (there wasn't any)...");
        saved.blNoPrevious = true;
        return;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information...");
    saved.szFriendlyName = a_szFriendlyName.substr(0, 255);
    saved.osplatwlanconnectionPrevious = *a_posplatwlanconnectionOld;
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsSet: <%s> <%s> %d %d", saved.szFriendlyName.c_str(),
           a_posplatwlanconnectionOld->szProfileName.c_str(), static_cast<int>(a_posplatwlanconnectionOld->u32Mode),
           static_cast<int>(a_posplatwlanconnectionOld->u32BssType));
}

// a_szFailure is a log format with one %u for the error; a failed query counts as not ours.
bool COsDnsNics::IsOurProfile(const char *a_szFailure, const OsGuid &a_guid, const std::string &a_szName)
{
    std::string szData;
    uint32_t u32Error = OsPlatWlanGet()->GetProfileCustomUserData(a_guid, a_szName, &szData);
    if (u32Error != 0) {
        OS_LOG(4, a_szFailure, u32Error);
        return false;
    }
    return IsOurData(szData);
}

bool COsDnsNics::NicsRevert(const char *a_szText1, const char *a_szText2)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: enter <%s> <%s>", a_szText1 != nullptr ? a_szText1 : "",
           a_szText2 != nullptr ? a_szText2 : "");
    // A null text is refused with false, before any state is touched.
    if (a_szText1 == nullptr || a_szText2 == nullptr) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsRevert: exit null argument...");
        return false;
    }
    // Without a Wi-Fi client there is nothing to revert, which counts as success.
    if (pimpl == nullptr || !pimpl->blWlan) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed...");
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(pimpl->mutexUpdate);
    // The saved state is consumed before acting, so a revert is attempted once even when it fails.
    OsDnsWlanSaved saved = pimpl->saved;
    pimpl->saved = OsDnsWlanSaved{};
    if (!saved.blValid) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to...");
        return true;
    }
    return saved.blNoPrevious ? RevertToNothing(saved) : RevertToPrevious(saved);
}

// Disconnects only while the adapter is still on the network NicsSet joined; no connection, or one
// to another network, is left alone and answers true.
bool COsDnsNics::RevertToNothing(const OsDnsWlanSaved &a_saved)
{
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    OsPlatWlanConnection osplatwlanconnection{};
    uint32_t u32Error = posplatwlan->QueryConnection(a_saved.guid, &osplatwlanconnection);
    if (u32Error != 0) {
        OS_LOG(4,
               "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're probably not connected to an SSID)"
               "...%d %p",
               static_cast<int>(u32Error), static_cast<void *>(nullptr));
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected (no network)...");
        return true;
    }
    if (!SameSsid(osplatwlanconnection.ssid, a_saved.ssidNew)) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so"
                  " we're leaving things alone)...");
        return true;
    }
    bool blOurs = IsOurProfile(
        "usbpnp>>> COsDnsNics::NicsRevert: WlangetProfileCustomUserData failed (this is okay, it's not our profile)"
        "...%u",
        a_saved.guid, osplatwlanconnection.szProfileName);
    // The current profile is deleted when it carries the marker, then the adapter is disconnected.
    DropProfile("COsDnsNics::NicsRevert", a_saved.guid, osplatwlanconnection.szProfileName, blOurs);
    u32Error = posplatwlan->Disconnect(a_saved.guid);
    if (u32Error != 0) {
        // The adapter stays on the scanner's network: the caller must hear it.
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsRevert: WlanDisconnect failed...%u", u32Error);
        return false;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected...");
    return true;
}

// A lost connection still goes on to reconnect; a connection to another network is left alone;
// when the joined network was also the previous one there is nothing to do.
bool COsDnsNics::RevertToPrevious(const OsDnsWlanSaved &a_saved)
{
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    OsPlatWlanConnection osplatwlanconnection{};
    uint32_t u32Error = posplatwlan->QueryConnection(a_saved.guid, &osplatwlanconnection);
    const OsPlatWlanConnection &previous = a_saved.osplatwlanconnectionPrevious;
    if (u32Error != 0) {
        OS_LOG(4,
               "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're not connected to an SSID, we'll keep"
               " going)...%d %p",
               static_cast<int>(u32Error), static_cast<void *>(nullptr));
    } else if (!SameSsid(osplatwlanconnection.ssid, a_saved.ssidNew)) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so"
                  " we're leaving things alone)...");
        return true;
    } else if (SameSsid(a_saved.ssidNew, previous.ssid)) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit we're already connected to this SSID...%.*s",
               static_cast<int>(previous.ssid.u32Length), reinterpret_cast<const char *>(previous.ssid.au8Ssid));
        return true;
    }
    // The profile NicsSet used is dropped, when marked ours, before reconnecting.
    if (!a_saved.szProfileNew.empty()) {
        bool blOurs = IsOurProfile("usbpnp>>> COsDnsNics::NicsRevert: WlangetProfileCustomUserData failed...%u",
                                   a_saved.guid, a_saved.szProfileNew);
        DropProfile("COsDnsNics::NicsRevert", a_saved.guid, a_saved.szProfileNew, blOurs);
    }
    OsPlatWlanConnection osplatwlanconnectionBack = previous;
    // A previous connection with a profile name is reconnected in profile mode; otherwise its
    // saved fields are used as they are.
    if (!previous.szProfileName.empty()) {
        osplatwlanconnectionBack.u32Mode = OS_PLATWLAN_MODE_PROFILE;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: attempting to revert connection...");
    u32Error = posplatwlan->Connect(a_saved.guid, osplatwlanconnectionBack);
    if (u32Error != 0) {
        OS_LOG(1, "usbpnp>>> COsDnsNics::NicsRevert: exit WlanConnect failed...%u", u32Error);
        return false;
    }
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: no errors on the revert attempt...");
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsRevert: exit...");
    return true;
}

bool COsDnsNics::NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread)
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    // Called with no arguments, the request is empty.
    const char *pszRequest = a_szRequest != nullptr ? a_szRequest : "";
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: enter <%s> <%s> %p", pszRequest,
           a_szText != nullptr ? a_szText : "", static_cast<void *>(a_posthread));
    if (pimpl == nullptr) {
        return false;
    }
    // The "UpdateList" request only records the time and signals SCANSSID for the monitor's
    // thread; no scan runs and no request file is touched here.
    if (strcmp(pszRequest, "UpdateList") == 0) {
        pimpl->u64ScanSsid.store(static_cast<uint64_t>(OsTimeSeconds()));
        SetCancel(OSDNS_CANCEL_SCANSSID);
        return true;
    }
    // The request file is deleted before the WLAN check, so it goes even when no scan can run.
    if (pszRequest[0] != '\0') {
        DeleteRequestFile(pszRequest);
    }
    if (!pimpl->blWlan) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan...");
        return false;
    }
    std::vector<OsGuid> vecGuids;
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    if (posplatwlan->EnumInterfaces(&vecGuids) != 0 || vecGuids.empty()) {
        OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces...");
        return false;
    }
    // A failed scan on one interface is logged and the others still scan.
    for (const OsGuid &guid : vecGuids) {
        uint32_t u32Error = posplatwlan->Scan(guid);
        if (u32Error != 0) {
            OS_LOG(1, "usbpnp>>> COsDnsNics::NicsScanSsid: WlanScan failed...%u", u32Error);
        }
    }
    // Waits the configured delay in slices, leaving early on a stop. Example: 250 ms waits 100,
    // 100 and 50; any stop mode other than 1 aborts with false.
    for (int32_t lLeft = OsCfgLong(OS_CFGTAG_FORCENETSCANSSIDDELAY, 0, 10); lLeft > 0; lLeft -= kScanStepMs) {
        if (a_posthread != nullptr && a_posthread->GetStopMode() != 1) {
            OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: aborted...");
            return false;
        }
        OsDnsWait(std::min(lLeft, kScanStepMs), pimpl->peventExit);
    }
    // This UpdateList is subject to the 5 s window, so after a recent pass it returns without
    // refreshing nic.list.
    UpdateList(nullptr, nullptr, nullptr);
    OS_LOG(4, "usbpnp>>> COsDnsNics::NicsScanSsid: exit...");
    return true;
}

void COsDnsNics::AutoConnect()
{
    COsDnsNicsImpl *pimpl = m_posdnsnicsimpl;
    // A configured 0 turns auto-connect off before any list is read.
    if (OsCfgLong(OS_CFGTAG_FORCENETAUTOCONNECT, 0, 10) == 0) {
        OS_LOG(4, "usbpnp>>> autoconnect is disabled...");
        return;
    }
    if (pimpl == nullptr || pimpl->posdevicelistFilter == nullptr) {
        return;
    }
    // Copies, so no Wi-Fi call is made while a list is locked.
    std::vector<std::string> vecHex;
    // Collects the hex of the Wi-Fi filter entries whose szSsidAdhoc is "true".
    for (OsUsbFind *p = pimpl->posdevicelistFilter->GetFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, 1);
         p != nullptr; p = pimpl->posdevicelistFilter->GetNext(p)) {
        if (p->eosusbwire == OS_USBWIRE_WIFI && strcmp(p->szSsidAdhoc, "true") == 0) {
            vecHex.emplace_back(p->osusbssid.szHex);
        }
    }
    pimpl->posdevicelistFilter->Unlock();
    for (const std::string &szHex : vecHex) {
        if (IsExit("COsDnsNics::AutoConnect")) {
            return;
        }
        OsGuid guid;
        // Each network is tried on the first adapter whose items list it.
        if (!pimpl->blWlan || !FindNetworkItem(szHex, &guid)) {
            continue;
        }
        OsPlatWlanConnection osplatwlanconnection{};
        // An adapter already connected to any network ends the whole auto-connect pass, not just
        // this entry.
        if (OsPlatWlanGet()->QueryConnection(guid, &osplatwlanconnection) == 0) {
            return;
        }
        AutoConnectAdapter(guid, szHex);
    }
}

// The hex is compared without case; the first matching item ends the walk.
bool COsDnsNics::FindNetworkItem(const std::string &a_szHex, OsGuid *a_pguid)
{
    COsLnk *poslnk = m_posdnsnicsimpl->poslnkNics;
    if (poslnk == nullptr) {
        return false;
    }
    bool blFound = false;
    for (auto *p = static_cast<OsDnsNicItem *>(poslnk->GetFirst("COsDnsNics::AutoConnect", __FILE__, __LINE__, 1));
         p != nullptr && !blFound; p = static_cast<OsDnsNicItem *>(poslnk->GetNext(p))) {
        if (p->osusbssid.szHex[0] != '\0' && strcasecmp(p->osusbssid.szHex, a_szHex.c_str()) == 0) {
            *a_pguid = p->guid;
            blFound = true;
        }
    }
    poslnk->Unlock();
    return blFound;
}

// Looks for a stored profile naming the network's hex, compared in lower case. The first match is
// used when its connection mode is auto; a match without auto returns without connecting. When no
// profile matches, it connects with the SSID and no profile name.
void COsDnsNics::AutoConnectAdapter(const OsGuid &a_guid, const std::string &a_szHex)
{
    COsPlatWlan *posplatwlan = OsPlatWlanGet();
    std::vector<OsPlatWlanProfileInfo> vecProfiles;
    // A failed profile list leaves vecProfiles empty, so the code falls through to the connection
    // without a profile.
    uint32_t u32Error = posplatwlan->GetProfileList(a_guid, &vecProfiles);
    OS_LOG(4, "usbpnp>>> autoconnect wlanprofileinfolist...%d %d", static_cast<int>(u32Error),
           static_cast<int>(vecProfiles.size()));
    OsPlatWlanConnection osplatwlanconnection{};
    osplatwlanconnection.u32Mode = OS_PLATWLAN_MODE_PROFILE;
    osplatwlanconnection.u32BssType = OS_PLATWLAN_BSS_ANY;
    std::string szPattern = Lower("<hex>" + a_szHex + "</hex>");
    for (const OsPlatWlanProfileInfo &info : vecProfiles) {
        std::string szXml;
        if (IsExit("COsDnsNics::AutoConnect") || posplatwlan->GetProfile(a_guid, info.szName, &szXml) != 0) {
            continue;
        }
        if (IsNetTrace() != 0) {
            OS_LOG(4, "usbpnp>>> autoconnect check profile...<%s>", info.szName.c_str());
        }
        bool blAuto = szXml.find("<connectionMode>auto</connectionMode>") != std::string::npos;
        if (Lower(szXml).find(szPattern) == std::string::npos) {
            continue;
        }
        if (!blAuto) {
            OS_LOG(4, "usbpnp>>> autoconnect, profile says don't connect...<%s>", info.szName.c_str());
            return;
        }
        OS_LOG(4, "usbpnp>>> autoconnect use profile...<%s>", info.szName.c_str());
        osplatwlanconnection.szProfileName = info.szName;
        u32Error = posplatwlan->Connect(a_guid, osplatwlanconnection);
        if (u32Error != 0) {
            OS_LOG(4, "usbpnp>>> autoconnect failed...%d <%s>", static_cast<int>(u32Error), info.szName.c_str());
        }
        return;
    }
    OS_LOG(4, "usbpnp>>> autoconnect without a profile...");
    // The SSID bytes come from the filter's hex text.
    OsUsbSsid osusbssid;
    memset(&osusbssid, 0, sizeof(osusbssid));
    OsUsbSsidFromHex(&osusbssid, a_szHex.c_str());
    osplatwlanconnection.ssid = SsidOf(osusbssid);
    u32Error = posplatwlan->Connect(a_guid, osplatwlanconnection);
    if (u32Error != 0) {
        OS_LOG(4, "usbpnp>>> autoconnect failed...%d", static_cast<int>(u32Error));
    }
}
