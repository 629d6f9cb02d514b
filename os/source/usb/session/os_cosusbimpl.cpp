/*
 * Fills an open record from its XML document through OsUsbOpenLoad and, the first time one loads,
 * keeps a tracked copy of the text in the session's state block, which GetOsUsbOpenXml then hands
 * out for reopening.
 */
#include "os_cosusbimpl.h"

#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

EOSSTS COsUsbImpl::LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen)
{
    if (a_szXml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szXml is null...");
        return OS_STS_FAIL;
    }
    if (a_posusbopen == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_osusbopen is null...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> LoadOsUsbOpen: <%s>", a_szXml);
    EOSSTS eossts = OsUsbOpenLoad(a_szXml, a_posusbopen);
    // Kept only once it loaded: a broken first document must not be the
    // one every reopen uses.
    if (eossts != OS_STS_SUCCESS || m_posusbimplpod == nullptr || m_posusbimplpod->m_pszOsUsbOpen != nullptr) {
        return eossts;
    }
    // The terminator is counted so the copy is whole; without memory the record stays filled but
    // the call fails and nothing is kept, so a later load can still keep its document.
    size_t sizetXml = strlen(a_szXml) + 1;
    auto *pszXml = static_cast<char *>(OsMemAlloc(sizetXml, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszXml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    SStrCpy(pszXml, sizetXml, a_szXml);
    m_posusbimplpod->m_pszOsUsbOpen = pszXml;
    return OS_STS_SUCCESS;
}

const char *COsUsbImpl::GetOsUsbOpenXml() const
{
    return m_posusbimplpod != nullptr ? m_posusbimplpod->m_pszOsUsbOpen : nullptr;
}
