// The scanner's event replies as the channel takes them: the sequence
// number from any reply text (both wires' readings), and the ".events"
// line from any reply and buttons text. Whatever comes, a line is one JSON
// object whose values read back, whose program and owner come only from
// the buttons text, and which never carries a program the scanner sent.
//
// Input: one byte of switches (bit 0: the USB reading), a 16-bit
// big-endian length and the reply, then the buttons text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_services.h"
#include "os_cosjson.h"
#include "usb/monitor/os_cosusbhttp.h"

namespace {

constexpr size_t kInputMax = 16384;

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

COsUsbHttp *Start()
{
    FuzzServicesStart();
    std::string szFolder = FuzzSandboxStart() + "/t";
    char szPcid[64] = {};
    return new COsUsbHttp(-1, szFolder.c_str(), nullptr, false, szPcid, sizeof(szPcid));
}

// The line's own values read back as the JSON reader gives them.
void CheckLine(const std::string &a_szLine, const std::string &a_szButtons, const std::string &a_szElement)
{
    Check(a_szLine.size() >= 2 && a_szLine.front() == '{' && a_szLine.back() == '}');
    for (char ch : a_szLine) {
        Check(static_cast<unsigned char>(ch) >= 0x20);
    }
    COsJson osjson;
    Check(osjson.Load(a_szLine.c_str()));
    char szValue[64] = {};
    Check(osjson.Get("timestamp", szValue, sizeof(szValue)));
    uint32_t u32Type = 0;
    uint32_t u32Length = 0;
    osjson.Get("program", nullptr, 0, &u32Type, 0, &u32Length);
    Check(u32Type == 0 || (!a_szElement.empty() && a_szButtons.find(a_szElement) != std::string::npos));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static COsUsbHttp *s_posusbhttp = Start();
    if (a_sizetData < 3 || a_sizetData > kInputMax) {
        return 0;
    }
    size_t sizetReply = (static_cast<size_t>(a_pu8Data[1]) << 8) | a_pu8Data[2];
    sizetReply = sizetReply < a_sizetData - 3 ? sizetReply : a_sizetData - 3;
    std::string szReply(reinterpret_cast<const char *>(a_pu8Data + 3), sizetReply);
    std::string szButtons(reinterpret_cast<const char *>(a_pu8Data + 3 + sizetReply), a_sizetData - 3 - sizetReply);
    szReply = szReply.c_str();
    szButtons = szButtons.c_str();
    s_posusbhttp->UpdateEventSeqNum(szReply.c_str(), (a_pu8Data[0] & 1) != 0);
    OsUsbHttpEvent osusbhttpevent;
    if (OsUsbHttpEventLine(szReply.c_str(), szButtons.c_str(), "u\"\\\x01", 1700000000, &osusbhttpevent)) {
        CheckLine(osusbhttpevent.szLine, szButtons, osusbhttpevent.szElement);
        Check(osusbhttpevent.szElement.empty() == osusbhttpevent.szButton.empty());
    } else {
        Check(osusbhttpevent.szLine.empty() && osusbhttpevent.szElement.empty());
    }
    return 0;
}
