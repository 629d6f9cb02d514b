// Name resolution of the scanner-connection stack, and the clean-up of the
// stack's process-wide statics that the services stop calls.
#pragma once

#include <cstddef>

#include "os_types.h"

// Turns a host name into IPv4 dotted text: an address in canonical form
// passes unchanged; in a process whose device monitor watches network
// scanners, the scanner service's net.list answers ".local" and dotless
// names; the system resolver answers the rest. Holds no state of its own.
class COsDnsResolver {
public:
    // Binds the system resolver once per process; never fails outward.
    COsDnsResolver();

    // Forgets the binding; the next construction binds again.
    static void TerminateStatic();

    // The whole buffer is zero-filled first. 0 with the address, or 1 with
    // the buffer empty (also when the address does not fit). May wait as
    // long as the system resolver does: never call it holding a lock.
    EOSSTS QueryA(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);
};

// One-shot QueryA on a resolver of its own.
EOSSTS OsDnsResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);

// The socket layer's resolver: 0 only with an address that fits, otherwise
// non-zero with an empty output.
int OsUsbDnsResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);

// Releases the connection stack's process-wide statics, each cleared after
// its release; what was never made is skipped. Takes no lock, and is safe
// at any time and more than once.
void OsUsbTerminateStatic();
