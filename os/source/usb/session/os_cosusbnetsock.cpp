#include "os_cosusbnetsock.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "os_coscfg.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusbnew.h"

namespace {

bool IsSocketPipe(int32_t a_eosusbpipe)
{
    return a_eosusbpipe > OS_USBPIPE_UNDEFINED && a_eosusbpipe < OS_USBPIPE_LAST;
}

// The output pipes close gracefully, so the scanner reads all that was
// sent before it sees the end of the stream.
bool IsGraceful(int32_t a_eosusbpipe)
{
    return a_eosusbpipe == OS_USBPIPE_BULKOUT || a_eosusbpipe == OS_USBPIPE_LOCKOUT ||
           a_eosusbpipe == OS_USBPIPE_MGROUT || a_eosusbpipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// Runs for the last reference, on the thread that dropped it.
struct SocketClose {
    int32_t eosusbpipe;
    void operator()(COsSocket *a_posocket) const
    {
        a_posocket->Disconnect(IsGraceful(eosusbpipe));
        OsUsbDelete(&a_posocket);
    }
};

// The slot's reference, taken out under the mutex; the record's pointer
// goes with it.
std::shared_ptr<COsSocket> TakeSlot(OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    std::lock_guard<std::mutex> lock(a_pod->m_mutexSocket);
    a_pod->m_osusbinfo.aposocket[a_eosusbpipe] = nullptr;
    return std::exchange(a_pod->m_apsocketPipe[a_eosusbpipe], nullptr);
}

// The scanner answers with at most this much; one byte more keeps a full
// answer terminated.
constexpr uint32_t kEchoSize = 32;

bool OpenPing(COsFile *a_posfile)
{
    char szPath[1024];
    if (!OsUsbServicePath(szPath, sizeof(szPath), "ping", "lock")) {
        return false;
    }
    EOSSTS eossts = a_posfile->Open(szPath, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...<%s> %d",
               szPath, static_cast<int>(eossts));
        return false;
    }
    return true;
}

} // namespace

COsUsbNetSocket::COsUsbNetSocket(const OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    if (a_pod == nullptr || !IsSocketPipe(a_eosusbpipe)) {
        return;
    }
    std::lock_guard<std::mutex> lock(a_pod->m_mutexSocket);
    m_psocket = a_pod->m_apsocketPipe[a_eosusbpipe];
}

bool OsUsbNetSocketSet(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, COsSocket *a_posocket)
{
    std::shared_ptr<COsSocket> psocket(a_posocket, SocketClose{a_eosusbpipe});
    if (a_pod == nullptr || !IsSocketPipe(a_eosusbpipe)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> no socket slot for pipe...%d", a_eosusbpipe);
        return false;
    }
    std::lock_guard<std::mutex> lock(a_pod->m_mutexSocket);
    if (a_pod->m_apsocketPipe[a_eosusbpipe] != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> pipe %d has a socket already...", a_eosusbpipe);
        return false;
    }
    a_pod->m_apsocketPipe[a_eosusbpipe] = std::move(psocket);
    a_pod->m_osusbinfo.aposocket[a_eosusbpipe] = a_posocket;
    return true;
}

void OsUsbNetSocketClear(OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    if (a_pod == nullptr || !IsSocketPipe(a_eosusbpipe)) {
        return;
    }
    std::shared_ptr<COsSocket> psocket = TakeSlot(a_pod, a_eosusbpipe);
    // Out of the slot no one takes it again, so the count only falls.
    if (psocket.use_count() > 1) {
        psocket->Cancel();
    }
}

void COsUsbImpl::FreeSockets()
{
    OsUsbImplPod *p = GetPod();
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> FreeSockets...");
    for (std::atomic<uint8_t> &blOverflow : p->m_ablOverflow) {
        blOverflow.store(0, std::memory_order_relaxed);
    }
    for (size_t i = OS_USBSOCKET_PIPES; i-- > 0;) {
        OsUsbNetSocketClear(p, p->m_aeosusbpipeSocket[i]);
    }
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
        OsUsbNetSocketClear(p, eosusbpipe);
    }
    p->m_blLockSent = 0;
    p->m_blUnlockSent = 0;
}

bool OsUsbNetEchoOn()
{
    static const bool s_blEcho =
        GetEnvLong("ZVS_NETCONNECTECHO", OsCfgLong(OS_CFGTAG_FORCENETCONNECTECHO, 1, 10)) != 0;
    return s_blEcho;
}

EOSSTS OsUsbNetSocketEcho(COsSocket *a_posocket, const char *a_szToken, int32_t a_lTimeout, const char *a_szLabel)
{
    if (!OsUsbNetEchoOn() || a_lTimeout == 0) {
        return OS_STS_SUCCESS;
    }
    char szEcho[kEchoSize + 1] = {};
    uint32_t u32Count = 0;
    EOSSTS eossts = a_posocket->Write(a_szToken, static_cast<uint32_t>(strlen(a_szToken) + 1), &u32Count, 0, 0, true);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d",
               a_szLabel, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    eossts = a_posocket->Read(szEcho, kEchoSize, &u32Count, a_lTimeout, 0, nullptr, nullptr, false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d",
               a_szLabel, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    if (strcmp(szEcho, a_szToken) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", szEcho,
               a_szToken, a_szLabel);
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PingLock()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posfilePing == nullptr) {
        return OS_STS_SUCCESS;
    }
    if (!p->m_posfilePing->IsOpen() && !OpenPing(p->m_posfilePing)) {
        OsUsbDelete(&p->m_posfilePing);
        return OS_STS_SUCCESS;
    }
    int64_t s64Wait = static_cast<int64_t>(OsCfgLong(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, 1000, 10)) * 10;
    auto lWait = static_cast<int32_t>(std::clamp<int64_t>(s64Wait, 0, INT32_MAX));
    EOSSTS eossts = p->m_posfilePing->Lock(0, 1, lWait, "devicelock.ping", 0);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...%d",
               static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

void COsUsbImpl::PingUnlock()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posfilePing != nullptr && p->m_posfilePing->IsOpen()) {
        p->m_posfilePing->Unlock(0, 1);
    }
}
