// The Wi-Fi network name block that device and adapter records carry, and
// its builders. The builders work on a copy of their input, since callers
// often hand in a text that lies inside the block being rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>

struct OsUsbSsid {
    char szSsid[33];
    uint8_t u8Ssid[32];
    uint8_t u8Length;
    char szHex[65];
};
static_assert(sizeof(OsUsbSsid) == 131, "OsUsbSsid is 131 bytes");
static_assert(offsetof(OsUsbSsid, szSsid) == 0 && offsetof(OsUsbSsid, u8Ssid) == 33 &&
                  offsetof(OsUsbSsid, u8Length) == 65 && offsetof(OsUsbSsid, szHex) == 66,
              "OsUsbSsid keeps its fields where device and adapter records expect them");

// Both false on a null argument.
bool OsUsbSsidClear(OsUsbSsid *a_posusbssid);
bool OsUsbSsidCopy(OsUsbSsid *a_posusbssidTo, const OsUsbSsid *a_posusbssidFrom);

// False, with the block unchanged, for a name of more than 32 bytes.
bool OsUsbSsidFromName(OsUsbSsid *a_posusbssid, const char *a_szName);
// False, with the block unchanged, for more than 64 digits, an odd count or
// a character that is not a hex digit.
bool OsUsbSsidFromHex(OsUsbSsid *a_posusbssid, const char *a_szHex);
// False for a null block or bytes, no bytes, or more than 32.
bool OsUsbSsidFromBytes(OsUsbSsid *a_posusbssid, const uint8_t *a_pu8Bytes, size_t a_sizetLength);
