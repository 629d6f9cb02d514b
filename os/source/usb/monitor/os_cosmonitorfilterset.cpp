/*
 * Sets up one model's filter by a file conversation with the scanner service: it writes the
 * model's .filter, then polls the model's .pnp.list, .inquiry and .pistatus files until the
 * service has answered. Each call fills one FilterSetCall with its paths, a copy of the
 * process-wide waits and what later steps learn: the scanner's status record, its find array and
 * whether it runs in single-user mode. FilterSetSteps picks one path: delete the model's files,
 * write a chosen device's filter, a USB set-up that may go on to an inquiry and registration, or a
 * network pairing over HTTP followed by registration. A registration "bounces" the filter: empty
 * first, then the new text.
 */
#include "os_cosmonitorfilterset.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/socket.h>

#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "stillimage.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/monitor/os_coswebapi.h"
#include "usb/session/os_cosusbdeviceconfig.h"

namespace {

// Used until OsMonitorFilterSetWaitsSet sets others, and again after it is given null.
constexpr OsMonitorFilterSetWaits kDefaultWaits = {30000, 20000, 30000, 500};
constexpr int32_t kQuickLockMs = 1000;
constexpr int32_t kFlushedLockMs = 5000;
constexpr int32_t kPnpListLockMs = 10000;
// Sizes the ">" condition compares against: a pnp list must exceed 50 bytes, an inquiry 10 bytes
// and an answer 1 byte before it is read.
constexpr uint32_t kListedBytes = 50;
constexpr uint32_t kInquiryBytes = 10;
constexpr uint32_t kAnswerBytes = 1;
// Buffer bounds for reading an inquiry, a .pistatus answer, a chosen device list and the fallback
// pnp list.
constexpr size_t kInquirySize = 65536;
constexpr size_t kAnswerSize = 16;
constexpr size_t kDeviceListSize = 128 * 1024;
constexpr size_t kFallbackSize = 256;
constexpr size_t kModelSize = 64;
constexpr size_t kCodeDigits = 8;
constexpr size_t kUrlSize = 1024;
constexpr int32_t kHttpOk = 200;
// kEmptyFilter is written to drop the model's scanners; kNoScanner is handed back when the pnp
// list cannot be read after a registration.
constexpr char kEmptyFilter[] = "<devicelist></devicelist>";
constexpr char kNoScanner[] = "<devicelist>\n</devicelist>";
// Registers without a conversation of its own: no inquiry, no answer.
constexpr char kPlainNetworkModel[] = "zvs_m62xxwn";

// s_mutexWaits guards s_oswaits; each call takes one copy through Waits, so a change in the middle
// of a call does not reach it.
std::mutex s_mutexWaits;
OsMonitorFilterSetWaits s_oswaits = kDefaultWaits;

// Lets the unique_ptrs below release memory from OsMemAlloc through OsMemFree.
struct MemFree {
    void operator()(void *a_pv) const
    {
        OsMemFree(a_pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
};
using TextPtr = std::unique_ptr<char, MemFree>;
using FindArrayPtr = std::unique_ptr<OsUsbFindArray, MemFree>;

OsMonitorFilterSetWaits Waits()
{
    std::lock_guard<std::mutex> lock(s_mutexWaits);
    return s_oswaits;
}

// One call's paths and what its steps learn.
struct FilterSetCall {
    // make_unique value-initialises the record, so paths start empty, flags false and the status
    // record zeroed; UsbInquiry or TryCandidate fill the status, find array and blSingle, and a
    // pairing with no match leaves them so.
    COsMonitorImpl *p;
    OsMonitorFilterSetWaits oswaits;
    char szModel[kModelSize];
    char szPi[OS_FILE_PATHSIZE];
    char szPiStatus[OS_FILE_PATHSIZE];
    char szPiFilterSet[OS_FILE_PATHSIZE];
    char szInquiry[OS_FILE_PATHSIZE];
    char szButtons[OS_FILE_PATHSIZE];
    char szFilter[OS_FILE_PATHSIZE];
    char szPnpList[OS_FILE_PATHSIZE];
    bool blWriteOnly;
    bool blSingle;
    OsWebApiStatus oswebapistatus;
    FindArrayPtr posusbfindarray;
};

bool IsEmpty(const char *a_sz)
{
    return a_sz == nullptr || a_sz[0] == '\0';
}

bool ModelPath(char *a_szPath, size_t a_sizetPath, const char *a_szSub, const char *a_szModel, const char *a_szExt)
{
    char szName[kModelSize + 16];
    // Example: model "m1" with ".pnp.list" in "lists" gives the service path of
    // "lists/m1.pnp.list"; a name past kModelSize + 15 characters fails.
    return SStrPrintf(szName, sizeof(szName), "%s%s", a_szModel, a_szExt) > 0 &&
           OsUsbServicePath(a_szPath, a_sizetPath, a_szSub, szName);
}

// An empty model would make every dot-file of the folder the model's.
bool BuildPaths(FilterSetCall *a_pcall)
{
    const char *pszModel = OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL);
    // The model must be plain and under 64 characters, since it is used in the "<model>.*" delete
    // pattern.
    if (!OsUsbIsPlainName(pszModel) || strlen(pszModel) >= kModelSize) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: no usable model name...<%s>", pszModel);
        return false;
    }
    SStrCpy(a_pcall->szModel, sizeof(a_pcall->szModel), pszModel);
    char szFilterName[kModelSize + 16];
    SStrPrintf(szFilterName, sizeof(szFilterName), "%s.filter", pszModel);
    return ModelPath(a_pcall->szPi, OS_FILE_PATHSIZE, "filters", pszModel, ".pi") &&
           ModelPath(a_pcall->szPiStatus, OS_FILE_PATHSIZE, "filters", pszModel, ".pistatus") &&
           ModelPath(a_pcall->szPiFilterSet, OS_FILE_PATHSIZE, "filters", pszModel, ".pifilterset") &&
           ModelPath(a_pcall->szInquiry, OS_FILE_PATHSIZE, "filters", pszModel, ".inquiry") &&
           ModelPath(a_pcall->szButtons, OS_FILE_PATHSIZE, "filters", pszModel, ".buttons") &&
           ModelPath(a_pcall->szPnpList, OS_FILE_PATHSIZE, "lists", pszModel, ".pnp.list") &&
           a_pcall->p->m_szFiltersDirectory[0] != '\0' &&
           SStrCpy(a_pcall->szFilter, sizeof(a_pcall->szFilter), a_pcall->p->m_szFiltersDirectory) == 0 &&
           PathAppend(a_pcall->szFilter, sizeof(a_pcall->szFilter), szFilterName) != 0;
}

void DeleteIfThere(const char *a_szPath)
{
    OsFileDelete(a_szPath, OS_FILETYPE_FILE, 0, 0);
}

EOSSTS WriteFilter(const FilterSetCall &a_call, const char *a_szText, bool a_blFlush)
{
    // A flushed write waits 5000 ms for the lock, an unflushed one 1000 ms; only the USB filter is
    // flushed.
    EOSSTS eossts =
        OsFileWriteFile(a_call.szFilter, a_szText, 0, a_blFlush ? 1 : 0, a_blFlush ? kFlushedLockMs : kQuickLockMs, 0);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s>", a_call.szFilter);
    }
    return eossts;
}

void WritePairingId(const FilterSetCall &a_call, const char *a_szPairingId)
{
    if (OsFileWriteFile(a_call.szPi, a_szPairingId, 0, 1, kFlushedLockMs, 0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: pairingid failed to write file...<%s> <%s>",
               a_call.szPi, a_szPairingId);
    }
}

// The whole file into a zeroed buffer of a_sizetMax bytes: a file of the
// shared folder that does not fit is refused, never read whatever its size.
EOSSTS ReadBounded(const char *a_szPath, size_t a_sizetMax, int32_t a_lLockMs, TextPtr *a_ppszText)
{
    // The buffer is allocated before reading; when the read fails it stays owned by *a_ppszText.
    // OS_STS_NOMEMORY from the read is taken as a file longer than the buffer.
    a_ppszText->reset(static_cast<char *>(OsMemAlloc(a_sizetMax, __FILE__, __LINE__, OS_LOGFLAG_NORMAL)));
    if (*a_ppszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_NOMEMORY;
    }
    EOSSTS eossts = OsFileReadFile(a_szPath, a_ppszText->get(), 1, a_sizetMax, nullptr, a_lLockMs);
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: file too long...<%s>", a_szPath);
    }
    return eossts;
}

// Waits until the file holds more than a_u32Bytes, then reads it.
EOSSTS WaitAndRead(const FilterSetCall &a_call, const char *a_szPath, int32_t a_lTimeoutMs, uint32_t a_u32Bytes,
                   size_t a_sizetMax, TextPtr *a_ppszText)
{
    // Polls every lPollMs until the file's size exceeds a_u32Bytes or the timeout passes; only
    // then is it read.
    EOSSTS eossts =
        OsFileReadFileWhen(a_szPath, a_lTimeoutMs, a_call.oswaits.lPollMs, nullptr, nullptr, ">", a_u32Bytes, nullptr);
    return eossts != OS_STS_SUCCESS ? eossts : ReadBounded(a_szPath, a_sizetMax, kQuickLockMs, a_ppszText);
}

// A missing list counts as empty only with "empty-or-notfound".
EOSSTS WaitPnpList(const FilterSetCall &a_call, const char *a_szCondition, int32_t a_lTimeoutMs)
{
    EOSSTS eossts = OsFileReadFileWhen(a_call.szPnpList, a_lTimeoutMs, a_call.oswaits.lPollMs, nullptr, nullptr,
                                       a_szCondition, kListedBytes, nullptr);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
    }
    return eossts;
}

// Empties the filter until the service has dropped the model's scanners.
EOSSTS BounceOut(const FilterSetCall &a_call, int32_t a_lTimeoutMs)
{
    // Writing an empty device list and waiting for an empty or missing pnp list is the first half
    // of a bounce; the new filter follows.
    EOSSTS eossts = WriteFilter(a_call, kEmptyFilter, false);
    return eossts != OS_STS_SUCCESS ? eossts : WaitPnpList(a_call, "empty-or-notfound", a_lTimeoutMs);
}

void HandOver(char **a_ppszPnpList, const char *a_szText)
{
    *a_ppszPnpList = OsStrDup(a_szText, 0, __FILE__, __LINE__);
    if (*a_ppszPnpList == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsStrDup failed...");
    }
}

EOSSTS Remove(const FilterSetCall &a_call)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: Removing .filter (and related files)...<%s>",
                 a_call.szFilter);
    // The pattern deletes the .filter, .pi, .pistatus, .inquiry and .buttons files of the model
    // alike; the result is a success whatever was deleted.
    OsMonitorRemoveFilterFiles(a_call.p->m_szFiltersDirectory, a_call.szModel);
    return OS_STS_SUCCESS;
}

void CopyDisplayImage(const char *a_szImage, const char *a_szPath)
{
    char *pszImage = nullptr;
    size_t sizetBytes = 0;
    // The image is read without a lock wait; an empty image is written as an empty text, a
    // non-empty one with its read byte count.
    EOSSTS eossts = OsFileReadFile(a_szImage, &pszImage, 1, 0, &sizetBytes, -1);
    TextPtr pszOwned(pszImage);
    if (eossts == OS_STS_SUCCESS && sizetBytes == 0) {
        eossts = OsFileWriteFile(a_szPath, "", 1, 0, kFlushedLockMs, 0);
    } else if (eossts == OS_STS_SUCCESS) {
        eossts = OsFileWriteFile(a_szPath, pszImage, 1, 0, kFlushedLockMs, sizetBytes);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: Error copying displayimage...<%s> <%s>", a_szImage,
               a_szPath);
    }
}

// The user's name is part of the file names, so only a plain one is used.
void DisplayData(const char *a_szImage, const char *a_szString)
{
    // A missing image or string argument does nothing; an empty string or an image that is not
    // there is logged.
    if (a_szImage == nullptr || a_szString == nullptr) {
        return;
    }
    if (a_szString[0] == '\0' || !OsFileExists(a_szImage)) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "event>>> COsMonitor::FilterSet: Error getting displaystring or displayimage...<%s> <%s>", a_szImage,
               a_szString);
        return;
    }
    const char *pszUser = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
    char szImage[OS_FILE_PATHSIZE] = {};
    char szString[OS_FILE_PATHSIZE] = {};
    // Example: user "u1" gives "filters/u1.displayimage" and "filters/u1.displaystring".
    if (pszUser == nullptr || !OsUsbIsPlainName(pszUser) ||
        !ModelPath(szImage, sizeof(szImage), "filters", pszUser, ".displayimage") ||
        !ModelPath(szString, sizeof(szString), "filters", pszUser, ".displaystring")) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: Error copying displayimage...<%s> <%s>", a_szImage,
               pszUser != nullptr ? pszUser : "");
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: Error writing displaystring...<%s> <%s>", a_szString,
               pszUser != nullptr ? pszUser : "");
        return;
    }
    CopyDisplayImage(a_szImage, szImage);
    if (OsFileWriteFile(szString, a_szString, 1, 0, kFlushedLockMs, 0) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: Error writing displaystring...<%s> <%s>", a_szString,
               szString);
    }
}

// The caller's own scanner: its filter without this PC's addresses, which
// the service fills in.
EOSSTS ChosenDevice(const FilterSetCall &a_call, const char *a_szDeviceList)
{
    size_t sizetList = strlen(a_szDeviceList);
    // A list of 128 KiB or more is refused; the copy goes into a 128 KiB buffer so the tags can be
    // rewritten in place.
    if (sizetList >= kDeviceListSize) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: device list too long...<%zu>", sizetList);
        return OS_STS_NOMEMORY;
    }
    TextPtr pszList(static_cast<char *>(OsMemAlloc(kDeviceListSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL)));
    if (pszList == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", a_call.szFilter);
        return OS_STS_NOMEMORY;
    }
    memcpy(pszList.get(), a_szDeviceList, sizetList + 1);
    static const char *const s_aszCleared[] = {"devicefilename", "adapterindex", "nicfriendlyname",
                                               "nicguid",        "ssidname",     "ssidnamehex",
                                               "ipv4",           "lockportin",   "lockportout"};
    // An ad-hoc scanner keeps its network tags and loses only its adapter index; any other has all
    // nine cleared.
    bool blAdhoc = strstr(pszList.get(), "<ssidadhoc>true</ssidadhoc>") != nullptr;
    for (const char *pszTag : s_aszCleared) {
        char szBegin[32];
        char szEnd[32];
        SStrPrintf(szBegin, sizeof(szBegin), "<%s>", pszTag);
        SStrPrintf(szEnd, sizeof(szEnd), "</%s>", pszTag);
        if (!blAdhoc || strcmp(pszTag, "adapterindex") == 0) {
            OsXmlSetTagValue(pszList.get(), kDeviceListSize, szBegin, szEnd, "");
        }
    }
    // Bounce out, write the edited list unflushed, then wait for the pnp list to name a scanner,
    // each step with the bounce wait.
    EOSSTS eossts = BounceOut(a_call, a_call.oswaits.lBounceMs);
    if (eossts == OS_STS_SUCCESS) {
        eossts = WriteFilter(a_call, pszList.get(), false);
    }
    return eossts != OS_STS_SUCCESS ? eossts : WaitPnpList(a_call, ">", a_call.oswaits.lBounceMs);
}

// Lets the system finish setting up the devices the new filter brings.
void WaitDeviceQueue(const FilterSetCall &a_call)
{
    EOSSTS eossts = OsPlatStillImageQueueWait(a_call.oswaits.lUsbMs);
    // Platforms without a device queue go on at once; a wait that runs out is only logged and does
    // not fail the call.
    if (eossts == OS_STS_NOTSUPPORTED) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: no device event queue, not waiting...");
        return;
    }
    // The line keeps the numbers of the wait it stands for: 258 ran out.
    constexpr unsigned kRanOut = 258;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: CMP_WaitNoPendingInstallEvents after...status=%u",
                 eossts == OS_STS_SUCCESS ? 0U : kRanOut);
}

// The scanner's settings as the service read them over USB.
EOSSTS UsbInquiry(FilterSetCall *a_pcall, const std::string &a_szFilter, bool a_blNetworkConfig)
{
    const FilterSetCall &call = *a_pcall;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: bounce 1 of 2 (usb)...");
    // The old inquiry is deleted first, so the wait below sees only the one the service writes for
    // this filter.
    DeleteIfThere(call.szInquiry);
    EOSSTS eossts = BounceOut(call, call.oswaits.lUsbMs);
    if (eossts == OS_STS_SUCCESS) {
        eossts = WriteFilter(call, a_szFilter.c_str(), true);
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    WaitDeviceQueue(call);
    TextPtr pszOwned;
    eossts = WaitAndRead(call, call.szInquiry, call.oswaits.lUsbMs, kInquiryBytes, kInquirySize, &pszOwned);
    const char *pszInquiry = pszOwned.get();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: .inquiry data never arrived...");
        return eossts;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: USB <%s>", pszInquiry);
    if (!COsWebApi::ParseSystemStatus(pszInquiry, &a_pcall->oswebapistatus, true)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: Load failed...<%s>", pszInquiry);
        return OS_STS_FAIL;
    }
    // Single-user mode counts only when the model's config names a network wire.
    a_pcall->blSingle = a_blNetworkConfig && strcasecmp(a_pcall->oswebapistatus.UserMode, "SINGLE") == 0;
    // The find array is built with an empty address, as the scanner was reached over USB.
    a_pcall->posusbfindarray.reset(
        COsWebApi::BuildOsUsbFindArray(&a_pcall->oswebapistatus, call.p->m_posdevicelistconfig, ""));
    if (a_pcall->posusbfindarray == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: BuildOsUsbFindArray failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Only USB document feeders; the service reads the filter as it is written.
EOSSTS PlainUsbFilter(const FilterSetCall &a_call, const std::string &a_szFilter, char **a_ppszPnpList)
{
    // Write-only writes the filter without bouncing or waiting; either way the pnp list handed
    // back is the filter text itself.
    EOSSTS eossts = a_call.blWriteOnly ? OS_STS_SUCCESS : BounceOut(a_call, a_call.oswaits.lUsbMs);
    if (eossts == OS_STS_SUCCESS) {
        eossts = WriteFilter(a_call, a_szFilter.c_str(), true);
    }
    if (eossts == OS_STS_SUCCESS && !a_call.blWriteOnly) {
        eossts = WaitPnpList(a_call, ">", a_call.oswaits.lUsbMs);
    }
    if (eossts == OS_STS_SUCCESS) {
        HandOver(a_ppszPnpList, a_szFilter.c_str());
    }
    return eossts;
}

// The scanner's own settings, read at one address. Null when it does not
// answer with them.
char *HttpGet(COsSocket *a_possocket, const char *a_szBase, const char *a_szEndpoint, const char *a_szPairingId)
{
    char szUrl[kUrlSize];
    SStrPrintf(szUrl, sizeof(szUrl), "%s/%s", a_szBase, a_szEndpoint);
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t lStatus = 0;
    // The timeout comes from configuration, 10000 ms by default; a reply is owned by the caller on
    // success and freed here otherwise.
    int32_t lTimeoutMs = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 10000, 10);
    EOSSTS eossts =
        a_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pszReply, &u32Reply, lTimeoutMs, 0, 0, &lStatus);
    // An HTTP error is a result of 0 too: only a 200 with a text answers.
    if (eossts == OS_STS_SUCCESS && lStatus == kHttpOk && !IsEmpty(pszReply)) {
        return pszReply;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: HttpRequest failed...<%d> <%d> <%s> <%s>", eossts,
           lStatus, szUrl, a_szPairingId);
    if (pszReply != nullptr) {
        OsMemFree(pszReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    return nullptr;
}

// Reads one status text into the record; a text that does not parse
// fails only this candidate.
bool ReadStatus(COsSocket *a_possocket, const char *a_szBase, const char *a_szEndpoint, const char *a_szPairingId,
                OsWebApiStatus *a_poswebapistatus, bool a_blClear)
{
    TextPtr pszReply(HttpGet(a_possocket, a_szBase, a_szEndpoint, a_szPairingId));
    if (pszReply == nullptr) {
        return false;
    }
    if (!COsWebApi::ParseSystemStatus(pszReply.get(), a_poswebapistatus, a_blClear)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: Load failed...<%s>", pszReply.get());
        return false;
    }
    return true;
}

// The scanner at one candidate address, its records in the call when it
// answered as a scanner.
bool TryCandidate(FilterSetCall *a_pcall, COsSocket *a_possocket, const char *a_szCandidate, const char *a_szPairingId)
{
    char szBase[kUrlSize];
    if (!OsUsbHttpBaseUrl(szBase, sizeof(szBase), TlsSecurityLevel(), a_szCandidate)) {
        return false;
    }
    OsWebApiStatus oswebapistatus{};
    // Settings are read first, clearing the record; the status endpoint is asked only when
    // settings gave no serial number, and adds to the record without clearing it.
    if (!ReadStatus(a_possocket, szBase, "api/config/settings", a_szPairingId, &oswebapistatus, true) ||
        (oswebapistatus.SerialNum[0] == '\0' &&
         !ReadStatus(a_possocket, szBase, "api/scanner/status", a_szPairingId, &oswebapistatus, false))) {
        return false;
    }
    FindArrayPtr posusbfindarray(
        COsWebApi::BuildOsUsbFindArray(&oswebapistatus, a_pcall->p->m_posdevicelistconfig, a_szCandidate));
    if (posusbfindarray == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: BuildOsUsbFindArray failed...");
        return false;
    }
    // The call's records change only on a match, so a failed candidate leaves them as they were.
    a_pcall->oswebapistatus = oswebapistatus;
    a_pcall->posusbfindarray = std::move(posusbfindarray);
    a_pcall->blSingle = strcasecmp(oswebapistatus.UserMode, "SINGLE") == 0;
    return true;
}

// Finds the scanner among the pairing id's candidates; without one the
// registration goes on with no records.
EOSSTS NetworkPairing(FilterSetCall *a_pcall, const char *a_szPairingId)
{
    const FilterSetCall &call = *a_pcall;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: bounce 1 of 2 (net)...");
    DeleteIfThere(call.szInquiry);
    // The old inquiry is deleted and the filter emptied before any candidate is tried.
    EOSSTS eossts = BounceOut(call, call.oswaits.lBounceMs);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    std::unique_ptr<COsSocket> possocket(new (std::nothrow) COsSocket());
    if (possocket == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", call.szFilter);
        return OS_STS_NOMEMORY;
    }
    char aszCandidate[OS_MONITOR_CANDIDATES][OS_MONITOR_CANDIDATESIZE];
    int lCandidates = OsMonitorPairingCandidates(a_szPairingId, aszCandidate);
    // Candidates are tried in order until one answers as a scanner or the monitor is stopping; a
    // match clears the old .pistatus and writes the pairing id to .pi.
    for (int l = 0; l < lCandidates && call.p->m_blStopping.load() == 0; ++l) {
        if (TryCandidate(a_pcall, possocket.get(), aszCandidate[l], a_szPairingId)) {
            DeleteIfThere(call.szPiStatus);
            WritePairingId(call, a_szPairingId);
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: match found...<%s>", aszCandidate[l]);
            break;
        }
    }
    // No match still returns success; Registration then works from the zeroed record and a null
    // find array.
    return OS_STS_SUCCESS;
}

// The filter made from the scanner's records; the service registers with
// the scanner when it serves them.
EOSSTS Registration(const FilterSetCall &a_call, char **a_ppszPnpList)
{
    TextPtr pszFilter(COsWebApi::CreateDeviceList(&a_call.oswebapistatus, a_call.posusbfindarray.get(),
                                                  a_call.p->m_posdevicelistconfig));
    if (pszFilter == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: CreateDeviceList failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: bounce 2 of 2 (usb/net)...");
    EOSSTS eossts = WriteFilter(a_call, pszFilter.get(), false);
    if (eossts == OS_STS_SUCCESS) {
        // Second half of the bounce: the filter from the records, then a wait for the pnp list to
        // name a scanner.
        eossts = WaitPnpList(a_call, ">", a_call.oswaits.lBounceMs);
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    TextPtr pszPnpList;
    // The list is read up to OS_DEVICELIST_TEXTSIZE; when that fails, kNoScanner is handed back
    // and the call still succeeds.
    if (ReadBounded(a_call.szPnpList, OS_DEVICELIST_TEXTSIZE, kPnpListLockMs, &pszPnpList) == OS_STS_SUCCESS) {
        *a_ppszPnpList = pszPnpList.release();
        return OS_STS_SUCCESS;
    }
    *a_ppszPnpList = static_cast<char *>(OsMemAlloc(kFallbackSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (*a_ppszPnpList != nullptr) {
        SStrCpy(*a_ppszPnpList, kFallbackSize, kNoScanner);
    }
    return OS_STS_SUCCESS;
}

// "fail" is a refused registration and "success" cannot make a filter
// that never got served a success.
EOSSTS AnswerStatus(const char *a_szAnswer, EOSSTS a_eosstsRegistration)
{
    if (strcmp(a_szAnswer, "busy") == 0) {
        return OS_STS_BUSY;
    }
    if (strcmp(a_szAnswer, "notowner") == 0) {
        return OS_STS_NOTSUPPORTED;
    }
    // Any other answer, "success" among them, keeps the registration's own status.
    return strcmp(a_szAnswer, "fail") == 0 ? OS_STS_FAIL : a_eosstsRegistration;
}

EOSSTS RegistrationAnswer(const FilterSetCall &a_call, EOSSTS a_eosstsRegistration)
{
    // Only a single-user scanner, and not the plain network model, waits for an answer in
    // .pistatus.
    if (!a_call.blSingle || strcmp(a_call.szModel, kPlainNetworkModel) == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: skipping .pistatus check...<%s>",
                     a_call.szPiStatus);
        return a_eosstsRegistration;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: looking for .pistatus <%s>", a_call.szPiStatus);
    TextPtr pszAnswer;
    EOSSTS eossts =
        WaitAndRead(a_call, a_call.szPiStatus, a_call.oswaits.lPiStatusMs, kAnswerBytes, kAnswerSize, &pszAnswer);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: .pistatus couldn't read <%s> %d", a_call.szPiStatus,
               eossts);
        // An answer that never arrives does not fail a registration that succeeded; otherwise the
        // read error is returned.
        return a_eosstsRegistration == OS_STS_SUCCESS ? OS_STS_SUCCESS : eossts;
    }
    return AnswerStatus(pszAnswer.get(), a_eosstsRegistration);
}

// Step 8 and 9 after an inquiry or a pairing.
EOSSTS Register(const FilterSetCall &a_call, char **a_ppszPnpList)
{
    EOSSTS eossts = Registration(a_call, a_ppszPnpList);
    // OS_STS_FILENOTFOUND from the pnp list wait still goes on to the answer; the pnp list then
    // stays null.
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILENOTFOUND) {
        return eossts;
    }
    return RegistrationAnswer(a_call, eossts);
}

EOSSTS UsbSetUp(FilterSetCall *a_pcall, char **a_ppszPnpList)
{
    const FilterSetCall &call = *a_pcall;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: write an empty filter file...");
    // The old answer is deleted and .pi written empty, as a USB set-up has no pairing id.
    DeleteIfThere(call.szPiStatus);
    WritePairingId(call, "");
    TextPtr pszConfig(OsUsbDeviceConfig(nullptr, false));
    if (IsEmpty(pszConfig.get())) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", call.szFilter);
        return OS_STS_FAIL;
    }
    std::string szFilter;
    bool blNetworkConfig = false;
    if (!OsMonitorUsbFilterText(pszConfig.get(), &szFilter, &blNetworkConfig)) {
        return OS_STS_FAIL;
    }
    // The filter is written as it is when write-only, when the config names no network, when the
    // USB filter names no network wire, or for the plain network model; otherwise an inquiry and a
    // registration follow.
    if (call.blWriteOnly || !blNetworkConfig || !OsMonitorNamesNetworkWire(szFilter) ||
        strcmp(call.szModel, kPlainNetworkModel) == 0) {
        return PlainUsbFilter(call, szFilter, a_ppszPnpList);
    }
    EOSSTS eossts = UsbInquiry(a_pcall, szFilter, blNetworkConfig);
    return eossts != OS_STS_SUCCESS ? eossts : Register(call, a_ppszPnpList);
}

EOSSTS FilterSetSteps(FilterSetCall *a_pcall, const char *a_szDeviceList, const char *a_szPairingId,
                      char **a_ppszPnpList, const char *a_szDisplayImage, const char *a_szDisplayString)
{
    // No device list and no pairing id removes the model's files, and no display data is written
    // then.
    if (IsEmpty(a_szDeviceList) && IsEmpty(a_szPairingId)) {
        return Remove(*a_pcall);
    }
    DisplayData(a_szDisplayImage, a_szDisplayString);
    // A caller that wants no pnp list back gets the chosen device path, with a null device list
    // taken as empty.
    if (a_ppszPnpList == nullptr) {
        return ChosenDevice(*a_pcall, a_szDeviceList != nullptr ? a_szDeviceList : "");
    }
    // Without a pairing id the set-up is over USB; with one it goes over the network.
    if (IsEmpty(a_szPairingId)) {
        return UsbSetUp(a_pcall, a_ppszPnpList);
    }
    EOSSTS eossts = NetworkPairing(a_pcall, a_szPairingId);
    return eossts != OS_STS_SUCCESS ? eossts : Register(*a_pcall, a_ppszPnpList);
}

// A code is eight or more hexadecimal digits, read leniently: "o" for 0,
// "l" and "i" for 1. Its first eight digits are the address.
bool CodeAddress(const char *a_szToken, char *a_szAddress, size_t a_sizetAddress)
{
    size_t sizetToken = strlen(a_szToken);
    // A token with a dot is never a code, so dotted addresses go through as they are typed.
    if (sizetToken < kCodeDigits || strchr(a_szToken, '.') != nullptr) {
        return false;
    }
    char szDigits[kCodeDigits + 1] = {};
    for (size_t sizet = 0; sizet < sizetToken; ++sizet) {
        char ch = static_cast<char>(tolower(static_cast<unsigned char>(a_szToken[sizet])));
        // Example: "ABcdOOlI99" reads as "abcd001199"; every digit is checked, but only "abcd0011"
        // forms the address. One non-hex character anywhere rejects the token.
        ch = ch == 'o' ? '0' : (ch == 'l' || ch == 'i' ? '1' : ch);
        if (isxdigit(static_cast<unsigned char>(ch)) == 0) {
            return false;
        }
        if (sizet < kCodeDigits) {
            szDigits[sizet] = ch;
        }
    }
    // The eight digits are parsed as one number and put in network order, so the first pair of
    // digits becomes the first part of the dotted address.
    uint32_t u32Address = htonl(StrHexToU32N(szDigits, kCodeDigits));
    return OsSocketInetNtop(AF_INET, &u32Address, a_szAddress, static_cast<uint32_t>(a_sizetAddress)) != nullptr;
}

bool IsBlank(char a_ch)
{
    return a_ch == ' ' || a_ch == '\t' || a_ch == '\r' || a_ch == '\n';
}

} // namespace

void OsMonitorFilterSetWaitsSet(const OsMonitorFilterSetWaits *a_poswaits)
{
    std::lock_guard<std::mutex> lock(s_mutexWaits);
    // Null restores the defaults.
    s_oswaits = a_poswaits != nullptr ? *a_poswaits : kDefaultWaits;
}

int OsMonitorPairingCandidates(const char *a_szPairingId, char (*a_aszCandidate)[OS_MONITOR_CANDIDATESIZE])
{
    char szId[OS_MONITOR_PAIRINGIDSIZE];
    // The id is cut to OS_MONITOR_PAIRINGIDSIZE - 1 characters before it is split.
    SStrNcpy(szId, sizeof(szId), a_szPairingId != nullptr ? a_szPairingId : "", sizeof(szId) - 1);
    int lCandidates = 0;
    // Splits on blanks into at most OS_MONITOR_CANDIDATES tokens: "  abc  def " gives "abc" and
    // "def". A token that is no code is copied as typed, cut to the slot size.
    for (char *psz = szId; *psz != '\0' && lCandidates < OS_MONITOR_CANDIDATES;) {
        while (IsBlank(*psz)) {
            ++psz;
        }
        char *pszEnd = psz;
        while (*pszEnd != '\0' && !IsBlank(*pszEnd)) {
            ++pszEnd;
        }
        if (pszEnd == psz) {
            break;
        }
        // The end is noted before the token is cut, so the scan stops there and does not step past
        // the terminator.
        bool blLast = *pszEnd == '\0';
        *pszEnd = '\0';
        char *pszSlot = a_aszCandidate[lCandidates++];
        if (!CodeAddress(psz, pszSlot, OS_MONITOR_CANDIDATESIZE)) {
            SStrNcpy(pszSlot, OS_MONITOR_CANDIDATESIZE, psz, OS_MONITOR_CANDIDATESIZE - 1);
        }
        psz = blLast ? pszEnd : pszEnd + 1;
    }
    return lCandidates;
}

bool OsMonitorNamesNetworkWire(const std::string &a_szText)
{
    // Any one of the three tags anywhere in the text is enough.
    return a_szText.find("<ether>") != std::string::npos || a_szText.find("<wifi>") != std::string::npos ||
           a_szText.find("<staticip>") != std::string::npos;
}

bool OsMonitorUsbFilterText(const char *a_szConfig, std::string *a_pszFilter, bool *a_pblNetwork)
{
    static const std::string s_szListBegin = "<devicelist>";
    static const std::string s_szListEnd = "</devicelist>";
    static const std::string s_szBegin = "<device>";
    static const std::string s_szEnd = "</device>";
    static const std::string s_szNewPnpList = "<usenewpnplist>true</usenewpnplist>";
    std::string szConfig = a_szConfig != nullptr ? a_szConfig : "";
    *a_pblNetwork = OsMonitorNamesNetworkWire(szConfig);
    a_pszFilter->clear();
    size_t posList = szConfig.find(s_szListBegin);
    if (posList == std::string::npos) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: <devicelist> missing...<%s>", szConfig.c_str());
        return false;
    }
    size_t posListEnd = szConfig.find(s_szListEnd, posList);
    if (posListEnd == std::string::npos) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitor::FilterSet: </devicelist> missing...<%s>", szConfig.c_str());
        return false;
    }
    // Only the first device list is used, from its opening tag through the closing tag that
    // follows it.
    std::string szList = szConfig.substr(posList, posListEnd + s_szListEnd.size() - posList);
    size_t posCopied = 0;
    // Text between blocks is kept; each <device> block is kept only when it has both <usb> and the
    // adf device type. Example: a list with a USB feeder and a network device keeps only the
    // feeder.
    for (size_t pos = szList.find(s_szBegin); pos != std::string::npos; pos = szList.find(s_szBegin, pos)) {
        size_t posEnd = szList.find(s_szEnd, pos);
        if (posEnd == std::string::npos) {
            // A <device> without its end stops the walk, and it is copied with the rest of the
            // list below.
            break;
        }
        posEnd += s_szEnd.size();
        std::string szBlock = szList.substr(pos, posEnd - pos);
        *a_pszFilter += szList.substr(posCopied, pos - posCopied);
        if (szBlock.find("<usb>") != std::string::npos &&
            szBlock.find("<devicetype>adf</devicetype>") != std::string::npos) {
            *a_pszFilter += szBlock;
        }
        posCopied = posEnd;
        pos = posEnd;
    }
    *a_pszFilter += szList.substr(posCopied);
    // Every "<usenewpnplist>true</usenewpnplist>" is removed from the filter.
    for (size_t pos = a_pszFilter->find(s_szNewPnpList); pos != std::string::npos;
         pos = a_pszFilter->find(s_szNewPnpList, pos)) {
        a_pszFilter->erase(pos, s_szNewPnpList.size());
    }
    return true;
}

EOSSTS COsMonitor::FilterSet(const char *a_szDeviceList, const char *a_szPairingId, const char *a_szWriteOnly,
                             char **a_ppszPnpList, const char *a_szDisplayImage, const char *a_szDisplayString)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: entered...");
    // The pnp list is set to null first, so every early failure hands back null.
    if (a_ppszPnpList != nullptr) {
        *a_ppszPnpList = nullptr;
    }
    if (m_posmonitorimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "usbpnp>>> m_posmonitorimpl is null...");
        return OS_STS_FAIL;
    }
    auto pcall = std::make_unique<FilterSetCall>();
    pcall->p = m_posmonitorimpl;
    pcall->oswaits = Waits();
    pcall->blWriteOnly = a_szWriteOnly != nullptr && strcmp(a_szWriteOnly, "true") == 0;
    if (!BuildPaths(pcall.get())) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: exit...%d", OS_STS_FAIL);
        return OS_STS_FAIL;
    }
    // The .pifilterset marker stays for the whole of the steps; it, .pi and .pistatus are deleted
    // afterwards whatever the result.
    OsFileWriteFile(pcall->szPiFilterSet, "", 1, 0, -1, 0);
    EOSSTS eossts =
        FilterSetSteps(pcall.get(), a_szDeviceList, a_szPairingId, a_ppszPnpList, a_szDisplayImage, a_szDisplayString);
    DeleteIfThere(pcall->szPiFilterSet);
    DeleteIfThere(pcall->szPi);
    DeleteIfThere(pcall->szPiStatus);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitor::FilterSet: exit...%d", eossts);
    return eossts;
}
