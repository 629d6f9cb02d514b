#include "usbscan.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "lasterror.h"
#include "os_capabilities.h"
#if ZVS_HAVE_LIBUSB
#include "usbscan_libusb.h"
#endif

struct OsPlatUsbScanFile {
    const OsPlatUsbScanProvider *pprovider;
    void *pvHandle;
};

namespace {

std::atomic<const OsPlatUsbScanProvider *> s_pprovider{nullptr};

#if ZVS_HAVE_LIBUSB
const OsPlatUsbScanProvider *BuildProvider()
{
    return OsPlatUsbScanLibusbProvider();
}
#else
EOSSTS UnavailableOpen(const char *, void **)
{
    return OS_STS_NOTSUPPORTED;
}

EOSSTS UnavailableIoControl(void *, uint32_t, void *, uint32_t, uint32_t *)
{
    return OS_STS_NOTSUPPORTED;
}

void UnavailableClose(void *) {}

void UnavailableTerminate() {}

constexpr OsPlatUsbScanProvider kUnavailableProvider = {UnavailableOpen, UnavailableIoControl, UnavailableClose,
                                                        UnavailableTerminate};

const OsPlatUsbScanProvider *BuildProvider()
{
    return &kUnavailableProvider;
}
#endif

struct FakeControl {
    EOSSTS eossts;
    std::vector<uint8_t> vu8Answer;
};

struct FakeDevice {
    std::vector<EOSSTS> veosstsOpen;
    uint32_t u32Opens;
    std::map<uint32_t, FakeControl> mapControl;
};

std::mutex s_mutexFake;
std::map<std::string, FakeDevice> s_mapFake;
uint32_t s_u32FakeOpenFiles = 0;

// Device names, like the system's file names, ignore case.
std::string FakeKey(const char *a_szName)
{
    std::string szKey(a_szName, strnlen(a_szName, OS_PLATUSBSCAN_NAMESIZE));
    std::transform(szKey.begin(), szKey.end(), szKey.begin(),
                   [](char ch) { return static_cast<char>(tolower(static_cast<unsigned char>(ch))); });
    return szKey;
}

EOSSTS FakeOpen(const char *a_szName, void **a_ppvHandle)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    auto it = s_mapFake.find(FakeKey(a_szName));
    if (it == s_mapFake.end() || it->second.veosstsOpen.empty()) {
        return OS_STS_FILENOTFOUND;
    }
    FakeDevice &device = it->second;
    size_t sizetTurn = std::min<size_t>(device.u32Opens, device.veosstsOpen.size() - 1);
    ++device.u32Opens;
    if (device.veosstsOpen[sizetTurn] != OS_STS_SUCCESS) {
        return device.veosstsOpen[sizetTurn];
    }
    *a_ppvHandle = new std::string(it->first);
    ++s_u32FakeOpenFiles;
    return OS_STS_SUCCESS;
}

EOSSTS FakeIoControl(void *a_pvHandle, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                     uint32_t *a_pu32Returned)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    FakeDevice &device = s_mapFake[*static_cast<std::string *>(a_pvHandle)];
    auto it = device.mapControl.find(a_u32Code);
    if (it == device.mapControl.end()) {
        return OS_STS_NOTSUPPORTED;
    }
    if (it->second.eossts != OS_STS_SUCCESS) {
        return it->second.eossts;
    }
    const std::vector<uint8_t> &vu8Answer = it->second.vu8Answer;
    if (vu8Answer.size() > a_u32Out) {
        return OS_STS_NOMEMORY;
    }
    std::copy(vu8Answer.begin(), vu8Answer.end(), static_cast<uint8_t *>(a_pvOut));
    *a_pu32Returned = static_cast<uint32_t>(vu8Answer.size());
    return OS_STS_SUCCESS;
}

void FakeClose(void *a_pvHandle)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    --s_u32FakeOpenFiles;
    delete static_cast<std::string *>(a_pvHandle);
}

void FakeTerminate() {}

constexpr OsPlatUsbScanProvider kFakeProvider = {FakeOpen, FakeIoControl, FakeClose, FakeTerminate};

} // namespace

const OsPlatUsbScanProvider *OsPlatUsbScanGetProvider()
{
    const OsPlatUsbScanProvider *pprovider = s_pprovider.load();
    return pprovider != nullptr ? pprovider : BuildProvider();
}

void OsPlatUsbScanSetProvider(const OsPlatUsbScanProvider *a_pprovider)
{
    s_pprovider.store(a_pprovider);
}

EOSSTS OsPlatUsbScanOpen(const char *a_szName, OsPlatUsbScanFile **a_ppfile)
{
    if (a_szName == nullptr || a_ppfile == nullptr) {
        return OS_STS_BADARG;
    }
    *a_ppfile = nullptr;
    const OsPlatUsbScanProvider *pprovider = OsPlatUsbScanGetProvider();
    void *pvHandle = nullptr;
    EOSSTS eossts = pprovider->pfnOpen(a_szName, &pvHandle);
    // Callers retry on the system's numbers: 2 gone, 5 not yet permitted.
    if (eossts == OS_STS_FILENOTFOUND) {
        OsPlatSetLastError(2);
    } else if (eossts == OS_STS_ACCESSDENIED) {
        OsPlatSetLastError(5);
    }
    if (eossts == OS_STS_SUCCESS) {
        *a_ppfile = new OsPlatUsbScanFile{pprovider, pvHandle};
    }
    return eossts;
}

EOSSTS OsPlatUsbScanIoControl(OsPlatUsbScanFile *a_pfile, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                              uint32_t *a_pu32Returned)
{
    if (a_pfile == nullptr || (a_pvOut == nullptr && a_u32Out > 0) || a_pu32Returned == nullptr) {
        return OS_STS_BADARG;
    }
    *a_pu32Returned = 0;
    return a_pfile->pprovider->pfnIoControl(a_pfile->pvHandle, a_u32Code, a_pvOut, a_u32Out, a_pu32Returned);
}

void OsPlatUsbScanClose(OsPlatUsbScanFile *a_pfile)
{
    if (a_pfile == nullptr) {
        return;
    }
    a_pfile->pprovider->pfnClose(a_pfile->pvHandle);
    delete a_pfile;
}

bool OsPlatUsbScanNumber(const char *a_szName, uint32_t *a_pu32Number)
{
    size_t sizetPrefix = strlen(OS_PLATUSBSCAN_PREFIX);
    if (a_szName == nullptr || strncasecmp(a_szName, OS_PLATUSBSCAN_PREFIX, sizetPrefix) != 0) {
        return false;
    }
    const char *pszDigits = a_szName + sizetPrefix;
    size_t sizetDigits = strnlen(pszDigits, 11);
    if (sizetDigits == 0 || sizetDigits > 10 ||
        !std::all_of(pszDigits, pszDigits + sizetDigits, [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return false;
    }
    unsigned long long ullNumber = strtoull(pszDigits, nullptr, 10);
    if (ullNumber > UINT32_MAX) {
        return false;
    }
    *a_pu32Number = static_cast<uint32_t>(ullNumber);
    return true;
}

void OsPlatUsbScanTerminate()
{
    OsPlatUsbScanGetProvider()->pfnTerminate();
}

void OsPlatUsbScanFakeReset()
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    s_mapFake.clear();
    s_u32FakeOpenFiles = 0;
    s_pprovider.store(&kFakeProvider);
}

void OsPlatUsbScanFakeOpen(const char *a_szName, EOSSTS a_eosstsOpen)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    s_mapFake[FakeKey(a_szName)].veosstsOpen.push_back(a_eosstsOpen);
}

void OsPlatUsbScanFakeControl(const char *a_szName, uint32_t a_u32Code, EOSSTS a_eosstsControl, const void *a_pvAnswer,
                              uint32_t a_u32Answer)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    const uint8_t *pu8Answer = static_cast<const uint8_t *>(a_pvAnswer);
    uint32_t u32Answer = std::min<uint32_t>(a_u32Answer, OS_PLATUSBSCAN_ANSWERSIZE);
    s_mapFake[FakeKey(a_szName)].mapControl[a_u32Code] = {a_eosstsControl,
                                                          std::vector<uint8_t>(pu8Answer, pu8Answer + u32Answer)};
}

uint32_t OsPlatUsbScanFakeOpenCount(const char *a_szName)
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    auto it = s_mapFake.find(FakeKey(a_szName));
    return it == s_mapFake.end() ? 0 : it->second.u32Opens;
}

uint32_t OsPlatUsbScanFakeOpenFiles()
{
    std::lock_guard<std::mutex> lock(s_mutexFake);
    return s_u32FakeOpenFiles;
}
