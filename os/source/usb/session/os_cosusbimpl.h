// The implementation object of a device session: one pointer to the
// session's state block. Its members are grouped by the work they do;
// each group lives in its own source file beside this one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbimplpod.h"

class COsFile;
class COsResource;

class COsUsbImpl {
public:
    // A plain session: no device handed over, no monitor.
    explicit COsUsbImpl(COsUsb *a_posusb);
    ~COsUsbImpl();
    COsUsbImpl(const COsUsbImpl &) = delete;
    COsUsbImpl &operator=(const COsUsbImpl &) = delete;

    // The state block; null when it could not be made.
    OsUsbImplPod *GetPod() const { return m_posusbimplpod; }

    // Fills the zero-filled record from the document. The first document
    // that loads is kept for reopening; later ones do not replace it.
    EOSSTS LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen);
    // The kept document, or null before one loaded.
    const char *GetOsUsbOpenXml() const;

    // Client callbacks. Kinds 1, 4 and 5 go per pipe, any pipe outside 1 to
    // 12 filling all twelve; the other kinds go to the device row 13.
    EOSSTS RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_osusbcallbackfn,
                            void *a_pvUser);
    // 7 without calling once a full close has begun; else the callback's
    // result. Callers check CallbackEntry first.
    EOSSTS InvokeCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallback *a_posusbcallback);
    // A copy of an entry and its user argument, taken under the table's lock.
    OsUsbCallbackFn CallbackEntry(int32_t a_eosusbpipe, int32_t a_eosusbcallback, void **a_ppvUser = nullptr);

private:
    OsUsbImplPod *m_posusbimplpod = nullptr;
};
