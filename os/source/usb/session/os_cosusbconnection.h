// Connection changes of a session's device. The record's connection state
// is read by every transfer and written by whichever thread finds the
// device gone, so it is only touched through these two.
#pragma once

#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsFile;
struct OsUsbImplPod;

// OS_USBCONNECTION_*; UNDEFINED for a null record.
int32_t OsUsbInfoConnection(OsUsbInfo *a_posusbinfo);
void OsUsbInfoSetConnection(OsUsbInfo *a_posusbinfo, int32_t a_eosusbconnection);

// The session's connection spin word, taken for a scope unless this thread
// holds it already (a connection change calling back into the session),
// with its owner beside it.
class OsUsbConnectionHold {
public:
    explicit OsUsbConnectionHold(OsUsbImplPod *a_posusbimplpod);
    ~OsUsbConnectionHold();
    OsUsbConnectionHold(const OsUsbConnectionHold &) = delete;
    OsUsbConnectionHold &operator=(const OsUsbConnectionHold &) = delete;
    // This thread held the word before.
    bool Reentered() const { return !m_blTaken; }

private:
    OsUsbImplPod *m_posusbimplpod;
    bool m_blTaken = false;
};

// The pnp-list watch's callback; its user pointer is the COsUsbImpl. The
// call the watch makes as it starts does nothing.
EOSSTS OsUsbPnpListCallback(COsFile *a_posfile);
