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
