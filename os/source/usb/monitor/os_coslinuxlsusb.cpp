/*
 * Runs the lsusb tool on a thread, parses its verbose listing line by line into OsUsbOpen items
 * held in a COsLnk, and lets callers walk them. GetFirstAndLock spawns the tool, reads every line
 * through ReadListing, kills the spawn, and returns the first item from the locked list. Callers
 * then walk with GetNext and finish with Unlock. ParseLine tracks its position in m_blInDevice,
 * m_lInterface and m_lEndpoint. A "Bus " line opens a device through OpenDevice, and a short line
 * ends it so AddItem stores it. The lines in between supply serial numbers, endpoint addresses and
 * the USB version from the first two interfaces.
 */
#include "os_coslinuxlsusb.h"

#include <cstring>
#include <memory>
#include <new>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_coslinuxtool.h"

namespace {

constexpr uint32_t kItemsPerChunk = 32;
// Past the second interface nothing of the device is read.
constexpr int32_t kInterfacesRead = 2;

} // namespace

// With no supported list, every device is kept. Otherwise only devices found there are kept, and
// the found entry is merged into the item.
bool OsLinuxMergeSupported(COsDeviceList *a_posdevicelistSupported, OsUsbFind *a_posusbfind)
{
    if (a_posdevicelistSupported == nullptr) {
        return true;
    }
    const OsUsbFind *posusbfindSupported =
        a_posdevicelistSupported->FindAndLock("COsLinuxLsUsb::ParseLine", __FILE__, __LINE__, a_posusbfind, false, false);
    COsDeviceListLock osdevicelistlock(a_posdevicelistSupported);
    if (posusbfindSupported == nullptr) {
        return false;
    }
    OsUsbFindMerge(a_posusbfind, posusbfindSupported);
    return true;
}

COsLinuxLsUsb::COsLinuxLsUsb(COsDeviceList *a_posdevicelistSupported)
    : m_posdevicelistSupported(a_posdevicelistSupported)
{
    // When this allocation fails, each public method sees the null m_poslnk and returns null or
    // does nothing.
    m_poslnk = new (std::nothrow) COsLnk(sizeof(OsUsbOpen), kItemsPerChunk);
    if (m_poslnk == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_poslnk),
                 static_cast<int>(sizeof(COsLnk)), "COsLnk");
}

COsLinuxLsUsb::~COsLinuxLsUsb()
{
    if (m_poslnk != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_poslnk));
        delete m_poslnk;
    }
}

OsUsbOpen *COsLinuxLsUsb::GetFirstAndLock()
{
    if (m_poslnk == nullptr) {
        return nullptr;
    }
    // The thread object is owned here and freed on every return.
    std::unique_ptr<COsThread> posthread(new (std::nothrow) COsThread());
    if (posthread == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return nullptr;
    }
    if (OsLinuxToolSpawn(posthread.get(), OS_LINUXCOMMAND_LSUSB, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn failed...");
        return nullptr;
    }
    bool blRead = ReadListing(posthread.get());
    // The spawn is killed once reading ends, whether the read succeeded or not.
    posthread->SpawnKill(0);
    if (!blRead) {
        m_poslnk->Delete(nullptr, 1, 1);
        return nullptr;
    }
    // The first item of the listing just read; the caller ends the walk with Unlock.
    return static_cast<OsUsbOpen *>(m_poslnk->GetFirst("COsLinuxLsUsb::GetFirstAndLock", __FILE__, __LINE__, 1));
}

OsUsbOpen *COsLinuxLsUsb::GetNext(const OsUsbOpen *a_posusbopen)
{
    return m_poslnk != nullptr ? static_cast<OsUsbOpen *>(m_poslnk->GetNext(a_posusbopen)) : nullptr;
}

void COsLinuxLsUsb::Unlock()
{
    if (m_poslnk == nullptr) {
        return;
    }
    // Called also after a listing that did not run, with the lock free.
    m_poslnk->Delete(nullptr, 1, 0);
    m_poslnk->Unlock();
}

bool COsLinuxLsUsb::ReadListing(COsThread *a_posthread)
{
    // One item is reused for every device; AddItem and OpenDevice zero it between devices.
    std::unique_ptr<OsUsbOpen> posusbopen(new (std::nothrow) OsUsbOpen());
    if (posusbopen == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return false;
    }
    // Reset for each listing, so a second GetFirstAndLock starts counting from zero.
    m_blInDevice = 0;
    m_u32Devices = 0;
    COsLinuxToolReader oslinuxtoolreader(a_posthread, OS_LINUXTOOL_LSUSBLINE, OS_LINUXTOOL_LSUSB);
    char szLine[OS_LINUXTOOL_LSUSBLINE];
    while (oslinuxtoolreader.Read(szLine) == OS_STS_SUCCESS) {
        // ParseLine returns true only when a device block ends. A failed Add stops the whole read.
        if (ParseLine(posusbopen.get(), szLine) && !AddItem(posusbopen.get())) {
            return false;
        }
    }
    // The tool writes its empty line before each "Bus " line, so nothing
    // closes the last device but the end of the output.
    if (m_blInDevice != 0 && ParseLine(posusbopen.get(), "\n") && !AddItem(posusbopen.get())) {
        return false;
    }
    // The count covers every "Bus " line with both ids non-zero, supported or not. Zero devices is
    // logged but still returns true.
    if (m_u32Devices == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsLinuxLsUsb::GetFirstAndLock: no device in %u lines...<%s>",
               static_cast<unsigned>(oslinuxtoolreader.GetLines()), OsLinuxToolGetPath(OS_LINUXTOOL_LSUSB));
    }
    return true;
}

bool COsLinuxLsUsb::AddItem(OsUsbOpen *a_posusbopen)
{
    if (!m_poslnk->Add(a_posusbopen)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Add failed...");
        return false;
    }
    // Zeroed after adding, so the next device block starts from an empty item.
    memset(a_posusbopen, 0, sizeof(OsUsbOpen));
    return true;
}

bool COsLinuxLsUsb::ParseLine(OsUsbOpen *a_posusbopen, const char *a_szLine)
{
    if (a_posusbopen == nullptr || a_szLine == nullptr) {
        return false;
    }
    bool blBus = strncmp(a_szLine, "Bus ", 4) == 0;
    // Lines outside a kept device are ignored until the next "Bus " line.
    if (m_blInDevice == 0 && !blBus) {
        return false;
    }
    if (blBus) {
        OpenDevice(a_posusbopen, a_szLine);
        // A "Bus " line never completes an item; the block it opens ends at the next short line.
        return false;
    }
    // A line of at most two characters, such as the "\n" before each "Bus " line, closes the
    // device and signals the reader to add it.
    if (strnlen(a_szLine, 3) <= 2) {
        m_blInDevice = 0;
        return true;
    }
    OsUsbFind *posusbfind = &a_posusbopen->osusbfind;
    const char *pszSpace = strrchr(a_szLine, ' ');
    // Takes the text after the last space and copies it into both serial fields.
    if (strstr(a_szLine, "iSerial") != nullptr && pszSpace != nullptr) {
        const char *pszSerial = pszSpace + 1;
        OsLinuxToolCopyValue(posusbfind->szSerialNumber, sizeof(posusbfind->szSerialNumber), pszSerial);
        OsLinuxToolCopyValue(posusbfind->szUsbSerialNumber, sizeof(posusbfind->szUsbSerialNumber), pszSerial);
        return false;
    }
    if (strstr(a_szLine, "Interface Descriptor:") != nullptr) {
        // The index starts at -1, so the first descriptor makes it 0 and the second 1. A third
        // moves it to 2, after which no line of the device is parsed.
        if (m_lInterface < kInterfacesRead) {
            ++m_lInterface;
        }
        // Each interface counts its endpoints from -1 again.
        m_lEndpoint = -1;
        return false;
    }
    if (m_lInterface < kInterfacesRead) {
        ParseInterfaceLine(a_posusbopen, a_szLine);
    }
    return false;
}

// A block cut off by another "Bus " line is not listed, and nothing of it
// stays in the item.
void COsLinuxLsUsb::OpenDevice(OsUsbOpen *a_posusbopen, const char *a_szLine)
{
    memset(a_posusbopen, 0, sizeof(OsUsbOpen));
    m_blInDevice = 0;
    // Vendor and product are read as hex from the "ID vvvv:pppp" part. For example, " ID
    // 12ab:0034" gives 0x12ab and 0x34.
    const char *pszId = strstr(a_szLine, " ID ");
    if (pszId == nullptr) {
        return;
    }
    pszId += 4;
    const char *pszColon = strchr(pszId, ':');
    uint32_t u32Vid = StrHexToU32(pszId);
    uint32_t u32Pid = pszColon != nullptr ? StrHexToU32(pszColon + 1) : 0;
    // A device missing either id is neither counted nor kept, and its lines are skipped.
    if (u32Vid == 0 || u32Pid == 0) {
        return;
    }
    ++m_u32Devices;
    OsUsbFind *posusbfind = &a_posusbopen->osusbfind;
    posusbfind->eosusbwire = OS_USBWIRE_USB;
    posusbfind->lVid = static_cast<int32_t>(u32Vid);
    posusbfind->lPid = static_cast<int32_t>(u32Pid);
    posusbfind->lEvent = 1;
    // An unsupported device has been counted, but m_blInDevice stays 0, so its lines are skipped.
    if (!OsLinuxMergeSupported(m_posdevicelistSupported, posusbfind)) {
        return;
    }
    m_blInDevice = 1;
    // Both counters start at -1, so the first descriptor of each kind brings them to 0.
    m_lInterface = -1;
    m_lEndpoint = -1;
}

void COsLinuxLsUsb::ParseInterfaceLine(OsUsbOpen *a_posusbopen, const char *a_szLine)
{
    if (strstr(a_szLine, "Endpoint Descriptor:") != nullptr) {
        // Stops at OS_USBOPEN_PIPES, one past the last pipe; addresses seen from then on fail the
        // bounds check below.
        if (m_lEndpoint < static_cast<int32_t>(OS_USBOPEN_PIPES)) {
            ++m_lEndpoint;
        }
        return;
    }
    // A line without "0x" has nothing read here.
    const char *pszHex = strstr(a_szLine, "0x");
    if (pszHex == nullptr) {
        return;
    }
    if (strstr(a_szLine, "bEndpointAddress") != nullptr) {
        // Before an interface's first endpoint descriptor the counter is -1.
        if (m_lEndpoint >= 0 && m_lEndpoint < static_cast<int32_t>(OS_USBOPEN_PIPES)) {
            a_posusbopen->osusbopenpipe[m_lEndpoint].u8Endpoint = static_cast<uint8_t>(StrHexToU32(pszHex));
        }
        return;
    }
    if (strstr(a_szLine, "wMaxPacketSize") == nullptr) {
        return;
    }
    // The version comes from the packet size value; the highest version over the read endpoints is
    // kept.
    int32_t eosusbversion =
        OsUsbVersionFromAlignment(StrHexToU32(pszHex), "usbpnp>>> COsUsbMonitor::MonitorThread: ");
    if (eosusbversion > a_posusbopen->osusbfind.eosusbversion) {
        a_posusbopen->osusbfind.eosusbversion = eosusbversion;
    }
}
