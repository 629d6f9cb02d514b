// The events-file worker's reader on any events text, and the lookup of
// the press's button in any buttons text: a press has a program of at most
// 511 characters, and the button found is a piece of the buttons text
// shorter than the button limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/monitor/os_cosmonitoreventsworker.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    if (a_sizetData > 65536) {
        return 0;
    }
    // The events text first, the buttons text after a zero byte.
    std::string szEvents;
    std::string szButtons;
    FuzzTwoTexts(a_pu8Data, a_sizetData, &szEvents, &szButtons);

    OsMonitorEventsPress press;
    if (!OsMonitorEventsPressRead(szEvents.c_str(), &press)) {
        Check(press.szProgram.empty() && press.szEvent.empty() && press.s64Time == 0);
        return 0;
    }
    Check(!press.szProgram.empty() && press.szProgram.size() < 512);
    Check(strlen(press.szProgram.c_str()) == press.szProgram.size());
    Check(press.szEvent.size() < 16);
    std::string szButton = OsMonitorEventsButton(szButtons.c_str(), press.szProgram.c_str(), press.szEvent.c_str());
    Check(szButton.size() < 2048);
    Check(szButton.empty() || szButtons.find(szButton) != std::string::npos);
    return 0;
}
