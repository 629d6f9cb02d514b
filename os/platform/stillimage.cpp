#include "stillimage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "lasterror.h"
#include "perfcounter.h"

namespace {

const char *const kDefaultRoot = "/sys";
const char *const kClassKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
const char *const kEnumUsbKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB";
const char *const kUsbscanEnumKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
const char *const kDriverGuid = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// An attribute longer than this is not one the kernel writes for a device.
constexpr size_t kAttributeMax = 1024;
// sysfs names of devices and interfaces ("1-1.2", "1-1.2:1.0") are short.
constexpr size_t kSysfsNameMax = 64;

std::mutex s_mutexRoot;
std::string s_szRoot = kDefaultRoot;
std::atomic<PFNOSPLATSTILLIMAGESNAPSHOT> s_pfnSnapshot{nullptr};
std::atomic<OsPlatEvent *> s_peventChangeSource{nullptr};
std::atomic<OsPlatEvent *> s_peventFakeQueue{nullptr};

struct Device {
    std::string szSysfsName;
    uint32_t u32Vid;
    uint32_t u32Pid;
    uint32_t u32Number;
    std::string szSerial;
    std::string szManufacturer;
    std::string szProduct;
    std::string szInstance;
};

std::string Root()
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    return s_szRoot;
}

// The attribute's text without its line end; false when it is missing,
// empty or longer than the bound.
bool ReadAttribute(const std::string &a_szDir, const char *a_szName, std::string *a_pszText)
{
    int fd = open((a_szDir + "/" + a_szName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    char achText[kAttributeMax + 1];
    ssize_t sizetRead = read(fd, achText, sizeof(achText));
    close(fd);
    if (sizetRead <= 0 || static_cast<size_t>(sizetRead) > kAttributeMax) {
        return false;
    }
    size_t sizetLength = static_cast<size_t>(sizetRead);
    while (sizetLength > 0 && achText[sizetLength - 1] == '\n') {
        --sizetLength;
    }
    a_pszText->assign(achText, sizetLength);
    return sizetLength > 0 && a_pszText->find('\0') == std::string::npos;
}

// Exactly a_sizetDigits digits of the base, nothing else.
bool ReadNumber(const std::string &a_szDir, const char *a_szName, int a_lBase, size_t a_sizetDigits,
                uint32_t *a_pu32Value)
{
    std::string szText;
    if (!ReadAttribute(a_szDir, a_szName, &szText) || szText.size() > a_sizetDigits ||
        (a_lBase == 16 && szText.size() != a_sizetDigits)) {
        return false;
    }
    for (char ch : szText) {
        if (a_lBase == 16 ? !isxdigit(static_cast<unsigned char>(ch)) : !isdigit(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    *a_pu32Value = static_cast<uint32_t>(strtoul(szText.c_str(), nullptr, a_lBase));
    return true;
}

// Names in sorted order, so that a store lists devices the same each time.
std::vector<std::string> ListNames(const std::string &a_szDir, bool (*a_pfnTake)(const std::string &, const void *),
                                   const void *a_pvContext)
{
    std::vector<std::string> vszName;
    DIR *pdir = opendir(a_szDir.c_str());
    if (pdir == nullptr) {
        return vszName;
    }
    while (struct dirent *pdirent = readdir(pdir)) {
        std::string szName(pdirent->d_name);
        if (szName.size() < kSysfsNameMax && a_pfnTake(szName, a_pvContext)) {
            vszName.push_back(szName);
        }
    }
    closedir(pdir);
    std::sort(vszName.begin(), vszName.end());
    return vszName;
}

bool IsDeviceName(const std::string &a_szName, const void *)
{
    return !a_szName.empty() && a_szName[0] != '.' && a_szName.find(':') == std::string::npos;
}

bool IsInterfaceName(const std::string &a_szName, const void *a_pvDevice)
{
    const std::string &szDevice = *static_cast<const std::string *>(a_pvDevice);
    return a_szName.size() > szDevice.size() + 1 && a_szName.compare(0, szDevice.size(), szDevice) == 0 &&
           a_szName[szDevice.size()] == ':';
}

bool IsEndpointName(const std::string &a_szName, const void *)
{
    return a_szName.size() == 5 && a_szName.compare(0, 3, "ep_") == 0;
}

// Class 06 (still image) or ff (vendor) with a bulk pipe each way.
bool IsScannerInterface(const std::string &a_szDir)
{
    uint32_t u32Class = 0;
    if (!ReadNumber(a_szDir, "bInterfaceClass", 16, 2, &u32Class) || (u32Class != 0x06 && u32Class != 0xff)) {
        return false;
    }
    bool blIn = false;
    bool blOut = false;
    for (const std::string &szEndpoint : ListNames(a_szDir, IsEndpointName, nullptr)) {
        std::string szType;
        std::string szDirection;
        std::string szDir = a_szDir + "/" + szEndpoint;
        if (!ReadAttribute(szDir, "type", &szType) || szType != "Bulk" ||
            !ReadAttribute(szDir, "direction", &szDirection)) {
            continue;
        }
        blIn = blIn || szDirection == "in";
        blOut = blOut || szDirection == "out";
    }
    return blIn && blOut;
}

bool HasScannerInterface(const std::string &a_szDir, const std::string &a_szName)
{
    for (const std::string &szInterface : ListNames(a_szDir, IsInterfaceName, &a_szName)) {
        if (IsScannerInterface(a_szDir + "/" + szInterface)) {
            return true;
        }
    }
    return false;
}

// A device's text becomes a record field: cut to the reader's width at a
// character boundary, with control characters made blanks.
std::string DeviceText(const std::string &a_szText, size_t a_sizetWidth)
{
    std::string szText;
    for (char ch : a_szText) {
        unsigned char uch = static_cast<unsigned char>(ch);
        szText.push_back(uch < 0x20 || uch == 0x7f ? ' ' : ch);
    }
    if (szText.size() < a_sizetWidth) {
        return szText;
    }
    size_t sizetCut = a_sizetWidth - 1;
    while (sizetCut > 0 && (static_cast<unsigned char>(szText[sizetCut]) & 0xc0) == 0x80) {
        --sizetCut;
    }
    return szText.substr(0, sizetCut);
}

// A serial names a key only when it is printable ASCII without '\'.
bool IsKeyNameSerial(const std::string &a_szSerial)
{
    if (a_szSerial.empty() || a_szSerial.size() >= OS_PLATSTILLIMAGE_SERIALSIZE) {
        return false;
    }
    return std::all_of(a_szSerial.begin(), a_szSerial.end(),
                       [](char ch) { return ch >= 0x20 && ch <= 0x7e && ch != '\\'; });
}

bool ReadDevice(const std::string &a_szDevices, const std::string &a_szName, Device *a_pdevice)
{
    std::string szDir = a_szDevices + "/" + a_szName;
    uint32_t u32Class = 0;
    uint32_t u32Bus = 0;
    uint32_t u32Address = 0;
    a_pdevice->szSysfsName = a_szName;
    bool blRead = ReadNumber(szDir, "idVendor", 16, 4, &a_pdevice->u32Vid) &&
                  ReadNumber(szDir, "idProduct", 16, 4, &a_pdevice->u32Pid) &&
                  ReadNumber(szDir, "bDeviceClass", 16, 2, &u32Class) && ReadNumber(szDir, "busnum", 10, 4, &u32Bus) &&
                  ReadNumber(szDir, "devnum", 10, 3, &u32Address);
    if (!blRead || u32Class == 0x09 || u32Bus == 0 || u32Address == 0 || !HasScannerInterface(szDir, a_szName)) {
        return false;
    }
    a_pdevice->u32Number = u32Bus * OS_PLATSTILLIMAGE_BUSFACTOR + u32Address;
    std::string szText;
    if (ReadAttribute(szDir, "serial", &szText)) {
        a_pdevice->szSerial = szText;
    }
    if (ReadAttribute(szDir, "manufacturer", &szText)) {
        a_pdevice->szManufacturer = DeviceText(szText, OS_PLATSTILLIMAGE_PROVIDERSIZE);
    }
    if (ReadAttribute(szDir, "product", &szText)) {
        a_pdevice->szProduct = DeviceText(szText, OS_PLATSTILLIMAGE_DESCSIZE);
    }
    return true;
}

// Two devices of one model with one serial would share a key: each of them
// then takes its sysfs name, which the bus keeps unique.
void ChooseInstances(std::vector<Device> *a_pvdevice)
{
    std::map<std::string, int> mapUses;
    auto key = [](const Device &a_device) {
        char szIds[16];
        snprintf(szIds, sizeof(szIds), "%04X&%04X\\", a_device.u32Vid, a_device.u32Pid);
        return szIds + a_device.szSerial;
    };
    for (const Device &device : *a_pvdevice) {
        ++mapUses[key(device)];
    }
    for (Device &device : *a_pvdevice) {
        bool blUnique = IsKeyNameSerial(device.szSerial) && mapUses[key(device)] == 1;
        device.szInstance = blUnique ? device.szSerial : "&" + device.szSysfsName;
    }
}

std::vector<Device> ReadDevices(const std::string &a_szDevices)
{
    std::vector<Device> vdevice;
    for (const std::string &szName : ListNames(a_szDevices, IsDeviceName, nullptr)) {
        Device device{};
        if (vdevice.size() < OS_PLATSTILLIMAGE_DEVICEMAX && ReadDevice(a_szDevices, szName, &device)) {
            vdevice.push_back(device);
        }
    }
    ChooseInstances(&vdevice);
    return vdevice;
}

std::string Format(const char *a_szFormat, uint32_t a_u32First, uint32_t a_u32Second = 0)
{
    char szText[128];
    snprintf(szText, sizeof(szText), a_szFormat, a_u32First, a_u32Second);
    return szText;
}

bool AddDevice(OsPlatRegStore *a_posplatregstore, const Device &a_device)
{
    std::string szNumber = Format("%04u", a_device.u32Number);
    std::string szIds = Format("VID_%04X&PID_%04X", a_device.u32Vid, a_device.u32Pid);
    std::string szClass = std::string(kClassKey) + "\\" + szNumber;
    std::string szEnum = std::string(kEnumUsbKey) + "\\" + szIds + "\\" + a_device.szInstance;
    return OsPlatRegistryAddKey(a_posplatregstore, szClass.c_str()) == OS_STS_SUCCESS &&
           OsPlatRegistryAddText(a_posplatregstore, "CreateFileName",
                                 Format("\\\\.\\Usbscan%u", a_device.u32Number).c_str()) == OS_STS_SUCCESS &&
           OsPlatRegistryAddText(a_posplatregstore, "MatchingDeviceId",
                                 Format("usb\\vid_%04x&pid_%04x", a_device.u32Vid, a_device.u32Pid).c_str()) ==
               OS_STS_SUCCESS &&
           OsPlatRegistryAddText(a_posplatregstore, "ProviderName", a_device.szManufacturer.c_str()) ==
               OS_STS_SUCCESS &&
           OsPlatRegistryAddText(a_posplatregstore, "DriverDesc", a_device.szProduct.c_str()) == OS_STS_SUCCESS &&
           OsPlatRegistryAddKey(a_posplatregstore, szEnum.c_str()) == OS_STS_SUCCESS &&
           OsPlatRegistryAddText(a_posplatregstore, "Driver",
                                 (std::string(kDriverGuid) + "\\" + szNumber).c_str()) == OS_STS_SUCCESS;
}

bool AddUsbscanEnum(OsPlatRegStore *a_posplatregstore, const std::vector<Device> &a_vdevice)
{
    if (OsPlatRegistryAddKey(a_posplatregstore, kUsbscanEnumKey) != OS_STS_SUCCESS ||
        OsPlatRegistryAddDword(a_posplatregstore, "Count", static_cast<uint32_t>(a_vdevice.size())) !=
            OS_STS_SUCCESS) {
        return false;
    }
    for (size_t sizetIndex = 0; sizetIndex < a_vdevice.size(); ++sizetIndex) {
        const Device &device = a_vdevice[sizetIndex];
        std::string szName = Format("%u", static_cast<uint32_t>(sizetIndex));
        std::string szPath = Format("USB\\VID_%04X&PID_%04X\\", device.u32Vid, device.u32Pid) + device.szInstance;
        if (OsPlatRegistryAddText(a_posplatregstore, szName.c_str(), szPath.c_str()) != OS_STS_SUCCESS) {
            return false;
        }
    }
    return true;
}

EOSSTS SnapshotFromSysfs(OsPlatRegStore **a_pposplatregstore)
{
    OsPlatRegStore *posplatregstore = OsPlatRegistryCreate();
    bool blBuilt = OsPlatRegistryAddKey(posplatregstore, kClassKey) == OS_STS_SUCCESS;
    std::string szBus = Root() + "/bus/usb";
    if (blBuilt && access(szBus.c_str(), F_OK) == 0) {
        std::vector<Device> vdevice = ReadDevices(szBus + "/devices");
        for (const Device &device : vdevice) {
            blBuilt = blBuilt && AddDevice(posplatregstore, device);
        }
        blBuilt = blBuilt && AddUsbscanEnum(posplatregstore, vdevice);
    }
    if (!blBuilt) {
        OsPlatRegistryFree(posplatregstore);
        return OS_STS_FAIL;
    }
    *a_pposplatregstore = posplatregstore;
    return OS_STS_SUCCESS;
}

} // namespace

void OsPlatStillImageSetRoot(const char *a_szRoot)
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    s_szRoot = a_szRoot != nullptr && a_szRoot[0] != '\0' ? a_szRoot : kDefaultRoot;
}

EOSSTS OsPlatStillImageSnapshot(OsPlatRegStore **a_pposplatregstore)
{
    if (a_pposplatregstore == nullptr) {
        return OS_STS_BADARG;
    }
    *a_pposplatregstore = nullptr;
    PFNOSPLATSTILLIMAGESNAPSHOT pfnSnapshot = s_pfnSnapshot.load();
    return pfnSnapshot != nullptr ? pfnSnapshot(a_pposplatregstore) : SnapshotFromSysfs(a_pposplatregstore);
}

void OsPlatStillImageSetSnapshot(PFNOSPLATSTILLIMAGESNAPSHOT a_pfnSnapshot)
{
    s_pfnSnapshot.store(a_pfnSnapshot);
}

struct OsPlatStillImageWatch {
    udev *pudev;
    udev_monitor *pudevmonitor;
    OsPlatEvent *peventFake;
    bool blArmed;
};

namespace {

// Where a udev daemon listens; without it only the kernel's events come.
constexpr char kUdevControl[] = "/run/udev/control";

int WatchFd(const OsPlatStillImageWatch *a_pwatch)
{
    return a_pwatch->peventFake != nullptr ? OsPlatEventGetFd(a_pwatch->peventFake)
                                           : udev_monitor_get_fd(a_pwatch->pudevmonitor);
}

// Takes what the socket holds; true when a USB device arrived or left.
// libudev drops what does not pass the watch's filter as it receives it,
// so an event of another subsystem, which reaches the socket where the
// kernel's socket filter is missing (on an emulated bus), wakes nothing.
bool TakeUsbEvents(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch->peventFake != nullptr) {
        return true;
    }
    bool blUsb = false;
    while (udev_device *pudevice = udev_monitor_receive_device(a_pwatch->pudevmonitor)) {
        blUsb = true;
        udev_device_unref(pudevice);
    }
    return blUsb;
}

void Drain(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch->peventFake != nullptr) {
        OsPlatEventReset(a_pwatch->peventFake);
        return;
    }
    // The socket does not block, so the loop ends with the queue.
    while (udev_device *pudevice = udev_monitor_receive_device(a_pwatch->pudevmonitor)) {
        udev_device_unref(pudevice);
    }
}

EOSSTS CreateUdev(OsPlatStillImageWatch *a_pwatch)
{
    a_pwatch->pudev = udev_new();
    if (a_pwatch->pudev == nullptr) {
        return OsPlatStsFromErrno(errno != 0 ? errno : ENOMEM);
    }
    const char *pszSource = access(kUdevControl, F_OK) == 0 ? "udev" : "kernel";
    a_pwatch->pudevmonitor = udev_monitor_new_from_netlink(a_pwatch->pudev, pszSource);
    if (a_pwatch->pudevmonitor == nullptr) {
        return OsPlatStsFromErrno(errno != 0 ? errno : EPROTONOSUPPORT);
    }
    int lResult = udev_monitor_filter_add_match_subsystem_devtype(a_pwatch->pudevmonitor, "usb", "usb_device");
    return lResult < 0 ? OsPlatStsFromErrno(-lResult) : OS_STS_SUCCESS;
}

int PollTimeout(int64_t a_s64Deadline)
{
    if (a_s64Deadline < 0) {
        return -1;
    }
    return static_cast<int>(std::clamp<int64_t>(a_s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
}

} // namespace

EOSSTS OsPlatStillImageWatchCreate(OsPlatEvent *a_peventFake, OsPlatStillImageWatch **a_ppwatch)
{
    if (a_ppwatch == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    *a_ppwatch = nullptr;
    if (a_peventFake == nullptr) {
        a_peventFake = s_peventChangeSource.load();
    }
    auto *pwatch = new OsPlatStillImageWatch{nullptr, nullptr, a_peventFake, false};
    EOSSTS eossts = a_peventFake != nullptr ? OS_STS_SUCCESS : CreateUdev(pwatch);
    if (eossts != OS_STS_SUCCESS) {
        OsPlatStillImageWatchClose(pwatch);
        return eossts;
    }
    *a_ppwatch = pwatch;
    return OS_STS_SUCCESS;
}

void OsPlatStillImageSetChangeSource(OsPlatEvent *a_peventChange)
{
    s_peventChangeSource.store(a_peventChange);
}

void OsPlatStillImageWatchClose(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch == nullptr) {
        return;
    }
    udev_monitor_unref(a_pwatch->pudevmonitor);
    udev_unref(a_pwatch->pudev);
    delete a_pwatch;
}

EOSSTS OsPlatStillImageWatchArm(OsPlatStillImageWatch *a_pwatch)
{
    if (a_pwatch == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    if (a_pwatch->blArmed) {
        Drain(a_pwatch);
        return OS_STS_SUCCESS;
    }
    if (a_pwatch->peventFake == nullptr) {
        int lResult = udev_monitor_enable_receiving(a_pwatch->pudevmonitor);
        if (lResult < 0) {
            return OsPlatStsFromErrno(-lResult);
        }
    }
    a_pwatch->blArmed = true;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatStillImageWatchWait(OsPlatStillImageWatch *a_pwatch, OsPlatEvent *a_peventCancel,
                                 int64_t a_s64TimeoutMs)
{
    if (a_pwatch == nullptr || a_peventCancel == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        pollfd apfd[2] = {{OsPlatEventGetFd(a_peventCancel), POLLIN, 0}, {WatchFd(a_pwatch), POLLIN, 0}};
        int lReady = poll(apfd, a_pwatch->blArmed ? 2 : 1, PollTimeout(s64Deadline));
        if (lReady < 0 && errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
        if (lReady > 0 && (apfd[0].revents & POLLIN) != 0) {
            return OS_STS_CANCELLED;
        }
        if (lReady > 0 && (apfd[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return OS_STS_FAIL;
        }
        if (lReady > 0 && (apfd[1].revents & POLLIN) != 0 && TakeUsbEvents(a_pwatch)) {
            return OS_STS_SUCCESS;
        }
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
    }
}

namespace {

// The queue's descriptor wakes on every change of it, so each wake asks
// again whether it is empty.
EOSSTS WaitUdevQueue(udev_queue *a_pudevqueue, int64_t a_s64TimeoutMs)
{
    int64_t s64Deadline = OsPlatMonotonicMs() + std::max<int64_t>(a_s64TimeoutMs, 0);
    int fd = udev_queue_get_fd(a_pudevqueue);
    if (fd < 0) {
        return OsPlatStsFromErrno(-fd);
    }
    for (;;) {
        if (udev_queue_get_queue_is_empty(a_pudevqueue) != 0) {
            return OS_STS_SUCCESS;
        }
        pollfd pfd = {fd, POLLIN, 0};
        int lReady = poll(&pfd, 1, PollTimeout(s64Deadline));
        if (lReady < 0 && errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
        if (lReady == 0) {
            return udev_queue_get_queue_is_empty(a_pudevqueue) != 0 ? OS_STS_SUCCESS : OS_STS_TIMEOUT;
        }
        udev_queue_flush(a_pudevqueue);
    }
}

} // namespace

EOSSTS OsPlatStillImageQueueWait(int64_t a_s64TimeoutMs)
{
    OsPlatEvent *peventFake = s_peventFakeQueue.load();
    if (peventFake != nullptr) {
        return OsPlatEventWait(peventFake, std::max<int64_t>(a_s64TimeoutMs, 0));
    }
    if (access(kUdevControl, F_OK) != 0) {
        return OS_STS_NOTSUPPORTED;
    }
    udev *pudev = udev_new();
    udev_queue *pudevqueue = pudev != nullptr ? udev_queue_new(pudev) : nullptr;
    EOSSTS eossts = pudevqueue != nullptr ? WaitUdevQueue(pudevqueue, a_s64TimeoutMs)
                                          : OsPlatStsFromErrno(errno != 0 ? errno : ENOMEM);
    udev_queue_unref(pudevqueue);
    udev_unref(pudev);
    return eossts;
}

void OsPlatStillImageSetFakeQueue(OsPlatEvent *a_peventEmpty)
{
    s_peventFakeQueue.store(a_peventEmpty);
}
