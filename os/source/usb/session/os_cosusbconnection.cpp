#include "os_cosusbconnection.h"

#include <atomic>

#include "os_coslog.h"
#include "usb/session/os_cosusbimpl.h"

int32_t OsUsbInfoConnection(OsUsbInfo *a_posusbinfo)
{
    if (a_posusbinfo == nullptr) {
        return OS_USBCONNECTION_UNDEFINED;
    }
    return std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).load(std::memory_order_acquire);
}

void OsUsbInfoSetConnection(OsUsbInfo *a_posusbinfo, int32_t a_eosusbconnection)
{
    if (a_posusbinfo != nullptr) {
        std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection)
            .store(a_eosusbconnection, std::memory_order_release);
    }
}

// Until sessions can close and reopen their pipes, a lost device is only
// marked: later transfers then find it off line.
EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, bool a_blForce, bool a_blKeepLock,
                                      bool a_blLockHeld)
{
    OS_LOG(OS_LOGLEVEL_INFO,
           "usb>>> OsUsbSetConnection: the full connection change is not available yet...%d force=%d keeplock=%d "
           "lockheld=%d",
           a_eosusbconnection, a_blForce ? 1 : 0, a_blKeepLock ? 1 : 0, a_blLockHeld ? 1 : 0);
    if (m_posusbimplpod == nullptr || a_eosusbconnection != OS_USBCONNECTION_REMOVED) {
        return OS_STS_FAIL;
    }
    OsUsbInfoSetConnection(m_posusbimplpod->m_posusbinfo, OS_USBCONNECTION_REMOVED);
    m_posusbimplpod->m_blDeviceIsReady.store(0, std::memory_order_release);
    return OS_STS_SUCCESS;
}
