/*
 * Builds the network-name block from a name, a hex text or raw bytes. Each builder first checks
 * its input and copies it into a local buffer. Fill then clears the block and writes the same
 * bytes four ways: as text, as raw bytes, as a length and as lower-case hex. FromHex then
 * overwrites the hex with the digits it was given. Clear and Copy act on the whole block at once.
 */
#include "os_cosusbssid.h"

#include <algorithm>
#include <cstring>

#include "os_coslog.h"
#include "os_cosstring.h"

namespace {

// A name holds at most 32 bytes, so its hex form holds at most 64 digits.
constexpr size_t kSsidMax = 32;
// A longer name is cut to 64 bytes before its length is checked, so any name over 32 bytes is
// refused whether or not it was cut.
constexpr size_t kNameCopy = 64;
// A hex text of up to 127 characters is copied whole, so anything over 64 digits still shows as
// too long after the copy.
constexpr size_t kHexCopy = 127;

// Gives the value of one hex digit, or -1 for any other character. For example, 'B' gives 11 and
// 'g' gives -1.
int HexValue(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9') {
        return a_ch - '0';
    }
    if (a_ch >= 'a' && a_ch <= 'f') {
        return a_ch - 'a' + 10;
    }
    if (a_ch >= 'A' && a_ch <= 'F') {
        return a_ch - 'A' + 10;
    }
    return -1;
}

// Callers keep the length at 32 or less. szSsid (33 bytes) and szHex (65 bytes) keep the
// terminator left by the clear. For example, bytes 0x41 0x0a give szSsid "A\n", u8Length 2 and
// szHex "410a".
void Fill(OsUsbSsid *a_posusbssid, const uint8_t *a_pu8Bytes, size_t a_sizetLength)
{
    OsUsbSsidClear(a_posusbssid);
    memcpy(a_posusbssid->szSsid, a_pu8Bytes, a_sizetLength);
    memcpy(a_posusbssid->u8Ssid, a_pu8Bytes, a_sizetLength);
    a_posusbssid->u8Length = static_cast<uint8_t>(a_sizetLength);
    for (size_t sizet = 0; sizet < a_sizetLength; sizet++) {
        SStrCatf(a_posusbssid->szHex, sizeof(a_posusbssid->szHex), "%02x", a_pu8Bytes[sizet]);
    }
}

} // namespace

bool OsUsbSsidClear(OsUsbSsid *a_posusbssid)
{
    if (a_posusbssid == nullptr) {
        return false;
    }
    // The clear also empties szHex, so that Fill's SStrCatf appends to an empty string.
    memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    return true;
}

bool OsUsbSsidCopy(OsUsbSsid *a_posusbssidTo, const OsUsbSsid *a_posusbssidFrom)
{
    if (a_posusbssidTo == nullptr || a_posusbssidFrom == nullptr) {
        return false;
    }
    // memmove also copes with a source and destination that are the same block or overlap.
    memmove(a_posusbssidTo, a_posusbssidFrom, sizeof(*a_posusbssidTo));
    return true;
}

bool OsUsbSsidFromName(OsUsbSsid *a_posusbssid, const char *a_szName)
{
    if (a_posusbssid == nullptr || a_szName == nullptr) {
        return false;
    }
    char szName[kNameCopy + 1] = {};
    // The text is copied before the block is touched, because it may lie inside the block that
    // Fill clears. An empty name passes and leaves a cleared block.
    SStrNcpy(szName, sizeof(szName), a_szName, kNameCopy);
    size_t sizetLength = strlen(szName);
    // Refused before Fill, so the block is left unchanged.
    if (sizetLength > kSsidMax) {
        OS_LOG(1, "usb>>> ssid is too big...<%s>", szName);
        return false;
    }
    Fill(a_posusbssid, reinterpret_cast<const uint8_t *>(szName), sizetLength);
    return true;
}

bool OsUsbSsidFromHex(OsUsbSsid *a_posusbssid, const char *a_szHex)
{
    if (a_posusbssid == nullptr || a_szHex == nullptr) {
        return false;
    }
    char szHex[kHexCopy + 1] = {};
    SStrNcpy(szHex, sizeof(szHex), a_szHex, kHexCopy);
    size_t sizetDigits = strlen(szHex);
    if (sizetDigits > kSsidMax * 2) {
        OS_LOG(1, "usb>>> ssid is too big...<%s>", szHex);
        return false;
    }
    // Digits pair into bytes, so an odd count leaves one digit over. An empty text passes and
    // gives a cleared block.
    if (sizetDigits % 2 != 0) {
        OS_LOG(1, "usb>>> odd number of hexits, that can't be right...<%s> %d", szHex, static_cast<int>(sizetDigits));
        return false;
    }
    uint8_t au8Bytes[kSsidMax] = {};
    for (size_t sizet = 0; sizet < sizetDigits; sizet += 2) {
        int lHigh = HexValue(szHex[sizet]);
        int lLow = HexValue(szHex[sizet + 1]);
        if (lHigh < 0 || lLow < 0) {
            OS_LOG(1, "usb>>> not a hexit...<%s>", szHex);
            return false;
        }
        // Each pair makes one byte. For example, "4A" gives 4*16+10 = 74.
        au8Bytes[sizet / 2] = static_cast<uint8_t>(lHigh * 16 + lLow);
    }
    Fill(a_posusbssid, au8Bytes, sizetDigits / 2);
    // The hex text is kept as it came, upper-case digits included.
    memcpy(a_posusbssid->szHex, szHex, sizetDigits);
    return true;
}

bool OsUsbSsidFromBytes(OsUsbSsid *a_posusbssid, const uint8_t *a_pu8Bytes, size_t a_sizetLength)
{
    // Unlike FromName and FromHex, empty input is refused here rather than clearing the block.
    if (a_posusbssid == nullptr || a_pu8Bytes == nullptr || a_sizetLength == 0) {
        return false;
    }
    if (a_sizetLength > kSsidMax) {
        // The log shows at most 64 of the raw bytes, printed as text.
        OS_LOG(1, "usb>>> ssid is too big...<%.*s>", static_cast<int>(std::min(a_sizetLength, kNameCopy)),
               reinterpret_cast<const char *>(a_pu8Bytes));
        return false;
    }
    uint8_t au8Bytes[kSsidMax];
    // Copied first, since the bytes may lie inside the block that Fill clears.
    memcpy(au8Bytes, a_pu8Bytes, a_sizetLength);
    Fill(a_posusbssid, au8Bytes, a_sizetLength);
    return true;
}
