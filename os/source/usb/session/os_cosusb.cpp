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
