// Name resolution of the scanner-connection stack, and the clean-up of the
// stack's process-wide statics that the services stop calls.
#pragma once

#include <cstddef>

// The IPv4 address of a host in dotted text: a dotted address as it is,
// else the system resolver's first answer. 0 only with an address that fits
// a_szAddress; otherwise non-zero with the output empty. Keeps no statics.
int OsUsbDnsResolve(const char *a_szHost, char *a_szAddress, size_t a_sizetAddress);

// Releases the connection stack's process-wide statics, each cleared after
// its release; what was never made is skipped. Takes no lock, and is safe
// at any time and more than once.
void OsUsbTerminateStatic();
