// The implementation block of a device session. For now it keeps the
// device-open document that reopening the device loads again.
#pragma once

#include "os_types.h"
#include "usb/devicelist/os_cosusbopen.h"

class COsUsbImpl {
public:
    COsUsbImpl() = default;
    ~COsUsbImpl();
    COsUsbImpl(const COsUsbImpl &) = delete;
    COsUsbImpl &operator=(const COsUsbImpl &) = delete;

    // Fills the zero-filled record from the document. The first document
    // that loads is kept for reopening; later ones do not replace it.
    EOSSTS LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen);

    // The kept document, or null before one loaded.
    const char *GetOsUsbOpenXml() const;

private:
    char *m_szOsUsbOpenXml = nullptr;
};
