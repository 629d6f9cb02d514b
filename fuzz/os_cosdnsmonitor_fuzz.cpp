// The network monitor past the message framing: a few messages from the
// link go through the message path (the filter, then the records folded
// into the cache, its removals and reports, with the TXT keys) or the
// capture path (the record store and its joins into services), on a clock
// the input moves, and the adapter's removal ends the run. Whatever they
// hold, the cache's texts stay terminated and every report is an arrival or
// a removal.
//
// Input: one byte of switches (bit 0: every service is monitored; bit 1:
// the console trace), then up to four messages, each a byte of seconds the
// clock moves on (its low bit picks the capture path), a 16-bit big-endian
// length and the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_services.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnsrecordmgr.h"
#include "usb/monitor/os_cosmonitormask.h"

namespace {

constexpr int kMessagesMax = 4;
constexpr size_t kMessageMax = 9000;

int64_t s_s64Now = 1000000;

int64_t FuzzNow()
{
    return s_s64Now;
}

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void CheckText(const char *a_szText, size_t a_sizetText)
{
    Check(strnlen(a_szText, a_sizetText) < a_sizetText);
}

void CheckRecord(const OsUsbFind *a_posusbfind)
{
    CheckText(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName));
    CheckText(a_posusbfind->szHostName, sizeof(a_posusbfind->szHostName));
    CheckText(a_posusbfind->szService, sizeof(a_posusbfind->szService));
    CheckText(a_posusbfind->szTxt, sizeof(a_posusbfind->szTxt));
    CheckText(a_posusbfind->szDeviceFriendlyName, sizeof(a_posusbfind->szDeviceFriendlyName));
    CheckText(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber));
    CheckText(a_posusbfind->szLockPortIn, sizeof(a_posusbfind->szLockPortIn));
    CheckText(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut));
    CheckText(a_posusbfind->szMdl, sizeof(a_posusbfind->szMdl));
    CheckText(a_posusbfind->szIpv4, sizeof(a_posusbfind->szIpv4));
}

void Callback(OsUsbFind *a_posusbfind, void *)
{
    Check(a_posusbfind->lEvent == 1 || a_posusbfind->lEvent == 2);
    CheckRecord(a_posusbfind);
}

// A configured model, so that reports look up the model list.
COsDeviceList *Models()
{
    static COsDeviceList *s_posdevicelist = [] {
        auto *posdevicelist = new COsDeviceList();
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        osusbfind.lVid = 0x4b;
        osusbfind.lPid = 0x1a;
        strcpy(osusbfind.szModelName, "Model");
        posdevicelist->LinkCreate(&osusbfind);
        return posdevicelist;
    }();
    return s_posdevicelist;
}

void Run(COsDnsMonitor *a_posdnsmonitor, const uint8_t *a_pu8Data, size_t a_sizetData)
{
    OsDnsMessage osdnsmessage{};
    osdnsmessage.osdnsnic.u32AdapterIndex = 3;
    osdnsmessage.osdnsnic.eosusbwire = OS_USBWIRE_ETHER;
    size_t sizetAt = 1;
    for (int l = 0; l < kMessagesMax && a_sizetData - sizetAt >= 3; ++l) {
        uint8_t u8Step = a_pu8Data[sizetAt];
        size_t sizetMessage = static_cast<size_t>((a_pu8Data[sizetAt + 1] << 8) | a_pu8Data[sizetAt + 2]);
        sizetAt += 3;
        sizetMessage = sizetMessage < a_sizetData - sizetAt ? sizetMessage : a_sizetData - sizetAt;
        s_s64Now += u8Step;
        const uint8_t *pu8Message = a_pu8Data + sizetAt;
        uint32_t u32Message = static_cast<uint32_t>(sizetMessage);
        sizetAt += sizetMessage;
        if ((u8Step & 1) != 0) {
            a_posdnsmonitor->CaptureResourceRecords(&osdnsmessage, pu8Message, u32Message);
        } else if (a_posdnsmonitor->FilterResourceRecords(&osdnsmessage, pu8Message, u32Message)) {
            a_posdnsmonitor->LogRecordResources(&osdnsmessage, pu8Message, u32Message);
        }
    }
    COsDeviceList *posdevicelist = a_posdnsmonitor->Cache();
    {
        COsDeviceListLock osdevicelistlock(posdevicelist);
        for (OsUsbFind *p = posdevicelist->GetFirst("fuzz", __FILE__, __LINE__, 1); p != nullptr;
             p = posdevicelist->GetNext(p)) {
            CheckRecord(p);
        }
    }
    OsSocketInfo ossocketinfo{};
    ossocketinfo.osdnsnic = osdnsmessage.osdnsnic;
    COsDnsMonitor::AdapterCallback(a_posdnsmonitor, &ossocketinfo);
    Check(a_posdnsmonitor->CacheGetSnapshot() == nullptr);
    // Past every TTL, an empty message's pass expires the whole store, so
    // the next input starts from nothing.
    s_s64Now += int64_t{1} << 33;
    static const uint8_t s_au8Empty[12] = {};
    a_posdnsmonitor->FilterResourceRecords(&osdnsmessage, s_au8Empty, sizeof(s_au8Empty));
    a_posdnsmonitor->LogRecordResources(&osdnsmessage, s_au8Empty, sizeof(s_au8Empty));
    Check(a_posdnsmonitor->RecordMgr()->IsEmpty() != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    // One monitor for the run: its state block alone is 16 MiB.
    static COsDnsMonitor *s_posdnsmonitor = [] {
        FuzzServicesStart();
        FuzzSandboxStart();
        OsTimeSetSecondsSource(FuzzNow);
        auto *posdnsmonitor = new COsDnsMonitor(Models(), nullptr);
        if (!posdnsmonitor->PartsCreate()) {
            abort();
        }
        posdnsmonitor->CallbackSet(Callback, nullptr);
        return posdnsmonitor;
    }();
    if (a_sizetData < 1 || a_sizetData > 1 + kMessagesMax * (3 + kMessageMax)) {
        return 0;
    }
    s_posdnsmonitor->ServiceClear();
    if ((a_pu8Data[0] & 1) == 0) {
        s_posdnsmonitor->ServiceAdd("_scanner._tcp.local");
    }
    OsMonitorConsoleTraceSet((a_pu8Data[0] & 2) != 0);
    FuzzQuiet fuzzquiet;
    Run(s_posdnsmonitor, a_pu8Data, a_sizetData);
    OsMonitorConsoleTraceSet(false);
    return 0;
}
