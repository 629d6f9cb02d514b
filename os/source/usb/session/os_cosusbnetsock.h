// The pipe sockets of a network scanner have shared owners: the session's
// slot holds one reference, and every thread that reads or writes a socket
// holds another for as long as it uses it. References are taken and
// dropped under the session's socket mutex; whoever drops the last one
// disconnects and deletes the socket, so no thread deletes a socket
// another thread still reads.
#pragma once

#include <cstdint>
#include <memory>

#include "os_types.h"

class COsSocket;
struct OsUsbImplPod;

// One reference to the socket of a pipe, or to none.
class COsUsbNetSocket {
public:
    COsUsbNetSocket() = default;
    // The socket in the pipe's slot at this moment, or none.
    COsUsbNetSocket(const OsUsbImplPod *a_pod, int32_t a_eosusbpipe);

    COsSocket *Get() const { return m_psocket.get(); }
    COsSocket *operator->() const { return m_psocket.get(); }
    explicit operator bool() const { return m_psocket != nullptr; }

private:
    friend bool OsUsbNetSocketSet(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, COsSocket *a_posocket,
                                  COsUsbNetSocket *a_psocketHeld);
    std::shared_ptr<COsSocket> m_psocket;
};

// Puts a new socket into the pipe's empty slot and owns it from then on
// (also on failure, when it is deleted at once); false for a bad pipe or
// a slot that holds a socket already. A_psocketHeld, when given, receives
// a reference taken with the slot's, for a caller that goes on using it.
bool OsUsbNetSocketSet(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, COsSocket *a_posocket,
                       COsUsbNetSocket *a_psocketHeld = nullptr);
// Empties the pipe's slot. A socket other threads still hold is cancelled
// so their waits end; the last of them closes it.
void OsUsbNetSocketClear(OsUsbImplPod *a_pod, int32_t a_eosusbpipe);

// Whether new pipe sockets pass the echo test: ZVS_NETCONNECTECHO over the
// configured switch, read once and kept until OsUsbNetEchoReset.
bool OsUsbNetEchoOn();
// Forgets the switch (OsUsbTerminateStatic), so the next use reads it again.
void OsUsbNetEchoReset();
// Proves a socket just connected: the token and its zero byte go out, and
// the same text must come back in one read within the time-out. 0 at once
// when the echo is off or the time-out is 0; 4 after the failure's line.
EOSSTS OsUsbNetSocketEcho(COsSocket *a_posocket, const char *a_szToken, int32_t a_lTimeout, const char *a_szLabel);
