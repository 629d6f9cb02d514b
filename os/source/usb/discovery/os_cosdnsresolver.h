// Name resolution of the scanner-connection stack, and the clean-up of the
// stack's process-wide statics that the services stop calls.
#pragma once

#include <cstddef>

// A host name (or a dotted address) to a dotted IPv4 text: 0 only with an
// address that fits, otherwise non-zero with an empty address.
int OsUsbDnsResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);

// Releases the connection stack's process-wide statics, each cleared after
// its release; what was never made is skipped. Takes no lock, and is safe
// at any time and more than once.
void OsUsbTerminateStatic();
