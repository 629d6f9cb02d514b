// The texts a filter is made from: a device configuration, which the USB
// set-up cuts to the USB feeders and the service's start primes a filter
// file from, and a pairing id, split into the addresses to ask. Whatever
// they hold, a filter stays one "<devicelist>" document and every
// candidate one bounded token.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_services.h"
#include "os_cosfileops.h"
#include "usb/monitor/os_cosmonitorfilterset.h"
#include "usb/monitor/os_cosusbhttp.h"

namespace {

constexpr char kFilter[] = "prime.filter";

bool IsDocument(const std::string &a_szText)
{
    const std::string szBegin = "<devicelist>";
    const std::string szEnd = "</devicelist>";
    return a_szText.compare(0, szBegin.size(), szBegin) == 0 && a_szText.size() >= szBegin.size() + szEnd.size() &&
           a_szText.compare(a_szText.size() - szEnd.size(), szEnd.size(), szEnd) == 0;
}

void CheckUsbFilter(const std::string &a_szConfig)
{
    std::string szFilter;
    bool blNetwork = false;
    if (!OsMonitorUsbFilterText(a_szConfig.c_str(), &szFilter, &blNetwork)) {
        return;
    }
    if (!IsDocument(szFilter) || szFilter.size() > a_szConfig.size() ||
        blNetwork != OsMonitorNamesNetworkWire(a_szConfig)) {
        abort();
    }
}

void CheckCandidates(const std::string &a_szId)
{
    char aszCandidate[OS_MONITOR_CANDIDATES][OS_MONITOR_CANDIDATESIZE];
    memset(aszCandidate, 'x', sizeof(aszCandidate));
    int lCount = OsMonitorPairingCandidates(a_szId.c_str(), aszCandidate);
    if (lCount < 0 || lCount > OS_MONITOR_CANDIDATES) {
        abort();
    }
    for (int l = 0; l < lCount; ++l) {
        size_t sizetLength = strnlen(aszCandidate[l], OS_MONITOR_CANDIDATESIZE);
        if (sizetLength == 0 || sizetLength == OS_MONITOR_CANDIDATESIZE ||
            strpbrk(aszCandidate[l], " \t\r\n") != nullptr) {
            abort();
        }
    }
}

// The primed file is a device list; an old file of any content is read.
void CheckPrime(const std::string &a_szConfig, const std::string &a_szOld)
{
    if (!FuzzWriteFile(kFilter, a_szOld)) {
        abort();
    }
    if (COsUsbHttp::PrimeFilterFile(false, kFilter, a_szConfig.c_str())) {
        char *pszText = nullptr;
        if (OsFileReadFile(kFilter, &pszText, 1, 0, nullptr, -1) != OS_STS_SUCCESS) {
            abort();
        }
        std::string szText = pszText;
        OsMemFree(pszText, __FILE__, __LINE__, 0);
        if (szText != a_szOld && !IsDocument(szText)) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSandboxStart();
    FuzzServicesStart();
    return 0;
}

// The input is the configuration, then after a zero byte the old filter
// file; the whole input is also read as a pairing id.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetSize)
{
    std::string szInput(reinterpret_cast<const char *>(a_pu8Data), a_sizetSize);
    size_t posZero = szInput.find('\0');
    std::string szConfig = szInput.substr(0, posZero);
    std::string szOld = posZero != std::string::npos ? szInput.substr(posZero + 1) : "";
    szOld.resize(strnlen(szOld.c_str(), szOld.size()));
    FuzzQuiet fuzzquiet;
    CheckUsbFilter(szConfig);
    CheckCandidates(szConfig);
    if (!szConfig.empty()) {
        CheckPrime(szConfig, szOld);
    }
    return 0;
}
