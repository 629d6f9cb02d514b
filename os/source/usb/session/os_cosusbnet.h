// Helpers of the network side of the connection stack: the search for a
// scanner's fully qualified name over the computer's adapters, and the
// device-list entry of a static-IP scanner once its model is known.
// COsUsb::Ping and COsUsbImpl::DiscoverStaticipModel live here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsDeviceList;

// The first "<host>.<suffix>" over the adapters that suit the wire (ether
// skips Wi-Fi adapters, Wi-Fi takes only them, other wires take all) whose
// answer is a_szAddress, or any answer for an empty one, and that takes a
// connection on port 5000. 0 with the name in a_szOut; otherwise non-zero
// (257 when no adapter has a suffix) with a_szOut empty.
EOSSTS OsUsbResolveHostName(const char *a_szHostName, int32_t a_eosusbwire, const char *a_szAddress, char *a_szOut,
                            size_t a_sizetOut, int32_t a_lTls);
// The same for the device-list writer (g_pfnOsUsbResolveHostName).
bool OsUsbResolveHostNameFound(const char *a_szHostName, int32_t a_eosusbwire, const char *a_szAddress,
                               char *a_szOut, size_t a_sizetOut, int32_t a_lTls);

// A port text as its number: 1 to 65,535, else 0.
uint32_t OsUsbPortNumber(const char *a_szPort);

// The device text of the list's first static-IP entry with the ids, at the
// address found for the host, its DNS name the host (escaped) and its
// lock-out, lock-in and event ports replaced by those of a_au32Port that
// are not 0. False, with a_szOut empty, when no entry matches or the text
// does not fit.
bool OsUsbStaticipDeviceText(COsDeviceList *a_posdevicelist, int32_t a_lVid, int32_t a_lPid, const char *a_szHost,
                             const char *a_szAddress, const uint32_t a_au32Port[3], char *a_szOut,
                             size_t a_sizetOut);

// Forgets when "Scanner not found" was last logged (OsUsbTerminateStatic).
void OsUsbNetTerminateStatic();
