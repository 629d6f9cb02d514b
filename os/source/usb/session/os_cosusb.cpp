#include "os_cosusb.h"

#include <new>

#include "os_coslog.h"
#include "usb/session/os_cosusbimpl.h"

COsUsb::COsUsb(COsResource *, const char *, const char *, const char *, bool, int32_t, const char *, const char *,
               OsMonitorClientCallback, void *, bool, char *, size_t, bool)
    : m_posusbimpl(new (std::nothrow) COsUsbImpl(this))
{
    if (m_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
    }
}

COsUsb::~COsUsb()
{
    delete m_posusbimpl;
    m_posusbimpl = nullptr;
}

namespace {

EOSSTS Register(COsUsbImpl *a_posusbimpl, int32_t a_eosusbpipe, int32_t a_eosusbcallback,
                OsUsbCallbackFn a_osusbcallbackfn, void *a_pvUser)
{
    if (a_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAIL;
    }
    return a_posusbimpl->RegisterCallback(a_eosusbpipe, a_eosusbcallback, a_osusbcallbackfn, a_pvUser);
}

} // namespace

EOSSTS COsUsb::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, PFNOSUSBCALLBACK a_pfnCallback,
                                void *a_pvUser)
{
    return Register(m_posusbimpl, a_eosusbpipe, a_eosusbcallback, OsUsbCallbackFn{a_pfnCallback, nullptr}, a_pvUser);
}

EOSSTS COsUsb::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, PFNOSUSBIOHOOK a_pfnHook,
                                void *a_pvUser)
{
    return Register(m_posusbimpl, a_eosusbpipe, a_eosusbcallback, OsUsbCallbackFn{nullptr, a_pfnHook}, a_pvUser);
}

// Pipe control between processes.
EOSSTS COsUsb::RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                             EOSUSBREMOTECONTROL a_eosusbremotecontrol, size_t a_sizetData, void *a_pvData)
{
    if (m_posusbimpl == nullptr) {
        OS_LOG(1, "m_posusbimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posusbimpl->RemoteControlDevice(a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol,
                                             a_sizetData, a_pvData);
}

EOSSTS COsUsb::Ioctl(EOSUSBIOCTL a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                     uint32_t a_u32Data, uint32_t *a_pu32Returned, int32_t a_lTimeout)
{
    if (m_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posusbimpl->Ioctl(a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Returned,
                               a_lTimeout);
}

int32_t COsUsb::SetTimeout(int32_t a_eosusbpipe, int32_t a_lTimeout)
{
    if (m_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return 0;
    }
    return m_posusbimpl->SetTimeout(a_eosusbpipe, a_lTimeout);
}
