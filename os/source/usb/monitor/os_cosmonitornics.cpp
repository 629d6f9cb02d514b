// The network settings requests. The set-up client reads the service's
// nic.list and leaves request files for the service to act on; the service
// acts at once through the adapters of its DNS watcher.
#include <mutex>

#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorimpl.h"

namespace {

// Lock wait in milliseconds for writing request files and reading nic.list; 10000 lets either call
// wait up to 10 s for the file.
constexpr int32_t kRequestLockMs = 10000;
// The service writes nic.list from a buffer of this size, terminator
// included; a longer file is not its.
constexpr size_t kNicListSize = 131072;
// Returned in setup mode when nic.list cannot be read: a list with no adapter entries, so the
// caller parses it like any other list.
constexpr char kNicListEmpty[] = "<niclist>\n</niclist>";
// Body of a revert request. Setup mode writes it as is and ignores the value passed to NicsRevert.
constexpr char kRevertRequest[] = "<net>\n\t<revert>true</revert>\n</net>";
// The single %s takes the formatted local time. These lines end in CRLF, while the revert body
// uses LF.
constexpr char kScanSsidRequest[] = "<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>%s</timestamp>\r\n</net>";

// A null implementation gives 0. No mode constant is 0, so each caller's switch falls to its
// default and logs an unsupported mode.
int32_t ModeOf(const COsMonitorImpl *a_posmonitorimpl)
{
    return a_posmonitorimpl != nullptr ? a_posmonitorimpl->m_eosmonitormode : 0;
}

// A null path reports OS_STS_BADARG through the same error log as a failed write. Every failure
// returns false, and the path is printed as "" when null.
bool WriteRequest(const char *a_szPath, const char *a_szRequest)
{
    EOSSTS eossts =
        a_szPath != nullptr ? OsFileWriteFile(a_szPath, a_szRequest, 1, 0, kRequestLockMs, 0) : OS_STS_BADARG;
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsFileWriteFile failed...<%s> %d", a_szPath != nullptr ? a_szPath : "", eossts);
        return false;
    }
    return true;
}

// A missing or unreadable list answers as a service that sees no adapter.
char *ReadNicList(COsMonitorImpl *a_posmonitorimpl)
{
    // An offline service gives null, not the empty list, so the caller can tell "service not
    // running" apart from "no adapters".
    COsMonitorOnline *posmonitoronline = a_posmonitorimpl->m_posmonitoronline;
    if (posmonitoronline == nullptr || !posmonitoronline->IsOnline()) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> zqscannerservice is offline...");
        return nullptr;
    }
    // The caller takes this heap buffer over as the result, whether it holds the file or the empty
    // list.
    auto *pszText = static_cast<char *>(OsMemAlloc(kNicListSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return nullptr;
    }
    char szPath[OS_FILE_PATHSIZE] = {};
    // A path that cannot be built maps to OS_STS_FAIL, so it ends in the same empty-list
    // substitution as a failed read.
    EOSSTS eossts = OsUsbServicePath(szPath, sizeof(szPath), "lists", "nic.list")
                        ? OsFileReadFile(szPath, pszText, 1, kNicListSize, nullptr, kRequestLockMs)
                        : OS_STS_FAIL;
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, eossts);
        SStrCpy(pszText, kNicListSize, kNicListEmpty);
    }
    return pszText;
}

} // namespace

char *COsMonitor::NicsGet()
{
    // Setup mode reads the service's file. Monitor mode asks its own DNS watcher directly.
    COsMonitorImpl *p = m_posmonitorimpl;
    switch (ModeOf(p)) {
    case OS_MONITORMODE_SETUP: return ReadNicList(p);
    case OS_MONITORMODE_MONITOR: {
        // The null test and the call on the watcher run under one lock, so the pointer cannot
        // change between them.
        std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
        return p->m_posdnsmonitor != nullptr ? p->m_posdnsmonitor->NicsGet() : nullptr;
    }
    default: OS_LOG(OS_LOGLEVEL_ERROR, "unsupported mode...%d", ModeOf(p)); return nullptr;
    }
}

bool COsMonitor::NicsRevert(const char *a_szPath, const char *a_szValue)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> NicsRevert...");
    COsMonitorImpl *p = m_posmonitorimpl;
    switch (ModeOf(p)) {
    // Only the fixed revert body is written; a_szValue plays no part in setup mode.
    case OS_MONITORMODE_SETUP: return WriteRequest(a_szPath, kRevertRequest);
    case OS_MONITORMODE_MONITOR: {
        std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
        return p->m_posdnsmonitor != nullptr && p->m_posdnsmonitor->NicsRevert(a_szPath, a_szValue);
    }
    default: OS_LOG(OS_LOGLEVEL_ERROR, "unsupported mode...%d", ModeOf(p)); return false;
    }
}

bool COsMonitor::NicsScanSsid(const char *a_szPath, const char *a_szValue, COsThread *a_posthread)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> NicsScanSsid(%p,%p,%p)...", static_cast<const void *>(a_szPath),
                 static_cast<const void *>(a_szValue), static_cast<void *>(a_posthread));
    COsMonitorImpl *p = m_posmonitorimpl;
    switch (ModeOf(p)) {
    case OS_MONITORMODE_SETUP: {
        OsTimeRecord ostimerecord = {};
        char szTime[32] = {};
        OsTimeLocal(&ostimerecord, 0, nullptr);
        OsTimeFormat(&ostimerecord, szTime, sizeof(szTime));
        // Sized as the template plus the whole time buffer. The 2 bytes of "%s" and the template's
        // terminator are larger than the expansion needs, so a time of up to 31 characters always
        // fits.
        char szRequest[sizeof(kScanSsidRequest) + sizeof(szTime)];
        SStrPrintf(szRequest, sizeof(szRequest), kScanSsidRequest, szTime);
        return WriteRequest(a_szPath, szRequest);
    }
    case OS_MONITORMODE_MONITOR: {
        std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
        if (p->m_posdnsmonitor != nullptr) {
            p->m_posdnsmonitor->NicsScanSsid(a_szPath, a_szValue, a_posthread);
        }
        // Monitor mode reports true whenever it gets here, with or without a watcher.
        return true;
    }
    default: OS_LOG(OS_LOGLEVEL_ERROR, "unsupported mode...%d", ModeOf(p)); return false;
    }
}

// The adapters read the profile of a network to join from beside the
// model's request file, so the service names that file itself.
bool COsMonitor::NicsSet(const char *a_szSettings, const char *)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> NicsSet...");
    COsMonitorImpl *p = m_posmonitorimpl;
    // Settings are applied only inside the service; in setup and client modes the call is refused.
    if (ModeOf(p) != OS_MONITORMODE_MONITOR) {
        OS_LOG(OS_LOGLEVEL_ERROR, "not valid for this mode...%d", ModeOf(p));
        return false;
    }
    char szRequest[OS_FILE_PATHSIZE] = {};
    // If the request path cannot be built, an empty name is passed on and the watcher is still
    // called.
    if (!OsMonitorNetRequestPath(szRequest, sizeof(szRequest))) {
        szRequest[0] = '\0';
    }
    // The lock is taken only after the path is built, so the file-path work runs outside it.
    std::lock_guard<std::mutex> lock(p->m_mutexDnsMonitor);
    return p->m_posdnsmonitor != nullptr && p->m_posdnsmonitor->NicsSet(szRequest, a_szSettings);
}
