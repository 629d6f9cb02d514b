/*
 * Tracks whether the scanner service is on line by means of a marker file in its lists folder. In
 * monitor mode the service creates the marker with SetOnline, keeps an exclusive lock on byte 0,
 * and removes it with SetOffline or in the destructor. Client modes allocate a file object at
 * construction. IsOnline first checks that the service's program runs, then waits in turn for the
 * marker to exist, to open and to be locked by someone else. One mutex serialises all public
 * calls, and an atomic closing flag lets the destructor cut a waiting test short before it takes
 * that mutex.
 */
#include "os_cosmonitoronline.h"

#include <new>

#include "fileops.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// How long SetOnline waits for its exclusive lock on byte 0.
constexpr int32_t kLockTimeoutMs = 3000;
// With 50 tries and a pause after each failed try except the last, one WaitFor sleeps at most 49 ×
// 100 ms, about 4.9 s.
constexpr int32_t kCheckTries = 50;
constexpr int32_t kCheckPauseMs = 100;

} // namespace

bool OsMonitorOnlineFindService(uint64_t *a_pu64Id)
{
    // Starts at 0, and is written back whatever the search status, so a caller passing a_pu64Id
    // always gets a defined value.
    uint64_t u64Id = 0;
    // When the program uses the users' folders, the search is limited to the configured user name.
    // Otherwise the user is null and the other flag form is used.
    const char *pszUser = UseUsersFolder(false, nullptr) != 0 ? OsCfgText(OS_CFGTAG_USERNAME) : nullptr;
    EOSSTS eossts = OsThreadFindProcess("zqscannerservice", pszUser == nullptr ? 1 : 0, &u64Id, 1, pszUser);
    if (a_pu64Id != nullptr) {
        *a_pu64Id = u64Id;
    }
    return eossts == OS_STS_SUCCESS;
}

COsMonitorOnline::COsMonitorOnline(int32_t a_eosmonitormode)
{
    // When the path cannot be built it stays empty, and every marker check then runs on "".
    if (!OsUsbServicePath(m_szOnline, sizeof(m_szOnline), "lists", "online")) {
        m_szOnline[0] = '\0';
    }
    // Inside the service's own process, IsOnline answers from this object's file alone and
    // searches for no program.
    m_blService = OsUsbIsScannerServiceProcess();
    switch (a_eosmonitormode) {
    // Monitor mode allocates no file here: SetOnline does that, so IsOnline is false until the
    // marker is taken.
    case OS_MONITORMODE_MONITOR: m_eosmonitormode = a_eosmonitormode; return;
    case OS_MONITORMODE_SETUP:
    case OS_MONITORMODE_CLIENT:
    case OS_MONITORMODE_CLIENTNOLOAD:
        m_eosmonitormode = a_eosmonitormode;
        // Client modes hold a file object for life and reuse it in every test. An unknown mode
        // keeps the default client mode but has no file, so IsOnline always fails.
        NewFile();
        return;
    default: OS_LOG(OS_LOGLEVEL_ERROR, "Unrecognized monitor mode...%d", a_eosmonitormode); return;
    }
}

COsMonitorOnline::~COsMonitorOnline()
{
    // Set before the mutex is taken, so a WaitFor running under the mutex sees it at its next
    // check, returns, and frees the lock for this destructor.
    m_blClosing.store(1);
    std::lock_guard<std::mutex> lock(m_mutex);
    DeleteFile();
    // Only the monitor removes the marker; a client just drops its file object.
    if (m_eosmonitormode == OS_MONITORMODE_MONITOR) {
        OsFileDelete(m_szOnline, OS_FILETYPE_FILE, 0, 0);
    }
}

bool COsMonitorOnline::IsOnline()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Here being on line means holding the file object. A client inside the service process always
    // holds one, so it answers true.
    if (m_eosmonitormode == OS_MONITORMODE_MONITOR || m_blService) {
        return m_posfile != nullptr;
    }
    // Test mode skips the search for the program. A client with no file, the unknown-mode case, is
    // always off line.
    if (m_posfile == nullptr || (OsUsbScannerServiceTestMode() == 0 && !OsMonitorOnlineFindService(nullptr))) {
        Offline();
        return false;
    }
    // The stages run in order, and each waits only once the one before has held. The worst case is
    // about 15 s spent under the mutex.
    bool blOnline = WaitFor(&COsMonitorOnline::MarkerExists) && WaitFor(&COsMonitorOnline::MarkerOpens) &&
                    WaitFor(&COsMonitorOnline::MarkerHeld);
    // Closed after every test, so a client never keeps the marker open between calls.
    m_posfile->Close();
    if (!blOnline) {
        Offline();
    }
    return blOnline;
}

void COsMonitorOnline::SetOnline()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eosmonitormode != OS_MONITORMODE_MONITOR) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Mode should be monitor...%d", m_eosmonitormode);
        return;
    }
    // A second SetOnline is refused, so one open file and one lock exist at a time.
    if (m_posfile != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "We're already online...");
        return;
    }
    // A failed allocation has already been logged, and the object stays off line.
    if (!NewFile()) {
        return;
    }
    // The mode is set whatever the umask left, and a marker another user
    // made, or a link, is not taken: its owner could still write it.
    EOSSTS eossts = m_posfile->Open(m_szOnline, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts == OS_STS_SUCCESS) {
        eossts = OsPlatFileSetPublicRead(m_szOnline);
    }
    if (eossts == OS_STS_SUCCESS && !OsPlatFileIsOwnersOnly(m_szOnline)) {
        eossts = OS_STS_ACCESSDENIED;
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = m_posfile->Lock(0, 1, kLockTimeoutMs, "COsMonitorOnline::SetOnline", 1);
    }
    // Any failed step drops the file object, which leaves m_posfile null, so IsOnline reports off
    // line.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> zqscannerservice cannot mark itself online...<%s> %d", m_szOnline,
               eossts);
        DeleteFile();
    }
}

void COsMonitorOnline::SetOffline()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eosmonitormode != OS_MONITORMODE_MONITOR) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Mode should be monitor...%d", m_eosmonitormode);
        return;
    }
    // The file object is dropped first, which ends the open handle, and only then is the marker
    // removed.
    DeleteFile();
    OsFileDelete(m_szOnline, OS_FILETYPE_FILE, 0, 0);
}

bool COsMonitorOnline::NewFile()
{
    // Overwrites m_posfile without freeing it. The callers are the constructor, and SetOnline
    // after its null check, so it only runs with m_posfile null.
    m_posfile = new (std::nothrow) COsFile();
    if (m_posfile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posfile),
                 static_cast<int>(sizeof(COsFile)), "COsFile");
    return true;
}

void COsMonitorOnline::DeleteFile()
{
    // Safe to call on null, so SetOffline, a failed SetOnline and the destructor can all call it
    // unconditionally.
    if (m_posfile == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posfile));
    delete m_posfile;
    m_posfile = nullptr;
}

void COsMonitorOnline::Offline()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "zqscannerservice is offline...");
}

// Tries every 100 ms, up to 50 times, until the check holds; the closing
// flag ends it at the next pause.
bool COsMonitorOnline::WaitFor(bool (COsMonitorOnline::*a_pfnCheck)())
{
    // For a check that never holds: tries 1 to 49 each fail and pause 100 ms, and try 50 returns
    // false.
    for (int32_t lTry = 1;; ++lTry) {
        if ((this->*a_pfnCheck)()) {
            return true;
        }
        if (lTry >= kCheckTries || m_blClosing.load() != 0) {
            return false;
        }
        OsUsbWait(kCheckPauseMs);
        // Checked again after the pause, so a destructor that started during the wait skips one
        // more check.
        if (m_blClosing.load() != 0) {
            return false;
        }
    }
}

bool COsMonitorOnline::MarkerExists()
{
    return OsFileExists(m_szOnline);
}

bool COsMonitorOnline::MarkerOpens()
{
    // Read-only, with read and write sharing, so the service's open read-write handle does not
    // block it.
    return m_posfile->Open(m_szOnline, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) ==
           OS_STS_SUCCESS;
}

// A read-only open tests with a shared lock, which the service's
// exclusive one refuses as well.
bool COsMonitorOnline::MarkerHeld()
{
    // BUSY means another handle's lock covers byte 0. Success means no one holds it, which counts
    // as not on line.
    return m_posfile->LockTest(0, 1) == OS_STS_BUSY;
}
