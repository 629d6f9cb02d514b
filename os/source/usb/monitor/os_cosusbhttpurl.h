// The base URL of a scanner's HTTP interface, "scheme://host" with no
// slash at the end: https when TLS is configured (the scanner is then
// reached by its DNS name), else http (by its dotted address).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The port of a simulated scanner at the given address, or 0 for the
// scheme's own. Null in production; tests put their simulator's port here.
using PFNOSUSBHTTPPORT = uint16_t (*)(const char *a_szHost);
extern std::atomic<PFNOSUSBHTTPPORT> g_pfnOsUsbHttpPort;

// a_lTls is the TLS security level (TlsSecurityLevel()). False, with an
// empty text, for an empty host or a URL that does not fit.
bool OsUsbHttpBaseUrl(char *a_szUrl, size_t a_sizetUrl, int32_t a_lTls, const char *a_szHost);
