// The device lock of a session: a counted byte-range lock on a file whose
// name every process derives from the scanner's identity, so that one
// session of the computer drives a scanner at a time. COsUsbImpl's
// DeviceLock, DeviceUnlock and IsDeviceLocked are its entry points; the
// legacy probe reaches a session's lock through the hook below.
#pragma once

#include <cstdint>

#include "os_types.h"

class COsUsb;
class COsUsbImpl;
struct OsUsbImplPod;

// The legacy probe's lock of its owner: one try of the owner session's
// lock; 3 when the owner has no implementation object.
EOSSTS OsUsbDeviceLockLegacy(COsUsb *a_posusb, const char *a_szCaller);

// Gives one of the session's lock references back, for an exchange that
// failed: the count left.
int32_t OsUsbLockRefDrop(OsUsbImplPod *a_posusbimplpod);

// Whether this thread holds the session's lock word.
bool OsUsbHoldsLockWord(const OsUsbImplPod *a_posusbimplpod);

// A transfer's lost connection: the removal (OsUsbSetConnection with these
// flags) at once, or, on a thread that holds the session's lock word (a
// lock exchange), when the word is let go; a connection change takes its
// own word first and the lock word after it.
void OsUsbConnectionLost(COsUsbImpl *a_posusbimpl, bool a_blForce, bool a_blKeepLock, bool a_blLockHeld);

// Holds the session's lock spin word for a scope unless the caller holds
// it already, and reports a removal found meanwhile once it is let go. A
// thread that holds it and says it does not (a connection change started
// inside the lock exchange) is refused instead of waiting for itself for
// ever.
class COsUsbLockSpin {
public:
    COsUsbLockSpin(OsUsbImplPod *a_posusbimplpod, uint8_t a_blSpinHeld);
    ~COsUsbLockSpin();
    COsUsbLockSpin(const COsUsbLockSpin &) = delete;
    COsUsbLockSpin &operator=(const COsUsbLockSpin &) = delete;

    bool Refused() const { return m_blRefused; }

private:
    OsUsbImplPod *m_posusbimplpod;
    bool m_blRefused = false;
};
