// The button lookup and its argument parser on any buttons text and event
// text: a match is a piece of the buttons text that holds the number's key,
// never longer than the button limit, and the arguments of any button are
// at most 16, none empty, each a piece of the button text. The upkeep's
// cleaning keeps every button element, and its task renames every tag.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/monitor/os_cosmonitorcache.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

size_t Count(const std::string &a_szText, const std::string &a_szPart)
{
    size_t sizetCount = 0;
    for (size_t sizetAt = a_szText.find(a_szPart); sizetAt != std::string::npos;
         sizetAt = a_szText.find(a_szPart, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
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
    // The event text first, the buttons text after a zero byte.
    std::string szEvent;
    std::string szButtons;
    FuzzTwoTexts(a_pu8Data, a_sizetData, &szEvent, &szButtons);

    char szNumber[16];
    OsMonitorCacheButtonNumber(szEvent.c_str(), szNumber, sizeof(szNumber));
    Check(strlen(szNumber) < sizeof(szNumber));
    char szButton[2048];
    if (OsMonitorCacheButtonMatch(szButtons.c_str(), szNumber, szButton, sizeof(szButton))) {
        Check(strtoul(szNumber, nullptr, 10) != 0);
        Check(strlen(szButton) < sizeof(szButton));
        Check(szButtons.find(szButton) != std::string::npos);
        Check(strstr(szButton, (std::string("<buttonnumber>") + szNumber + "</buttonnumber>").c_str()) != nullptr);
    }
    for (const std::string &szText : {szEvent, szButtons}) {
        std::vector<std::string> vszArguments;
        if (!OsMonitorCacheButtonArguments(szText.c_str(), vszArguments)) {
            continue;
        }
        Check(vszArguments.size() <= 16);
        for (const std::string &szArgument : vszArguments) {
            Check(!szArgument.empty() && szText.find(szArgument) != std::string::npos);
        }
    }
    OsMonitorCacheButtons buttons = OsMonitorCacheCleanButtons(szButtons.c_str());
    Check(buttons.blChanged || buttons.szText == szButtons);
    Check(Count(buttons.szText, "</button>") == Count(szButtons, "</button>"));
    std::vector<char> achTask(65536);
    if (OsMonitorCacheSetOcpTask(achTask.data(), achTask.size(), buttons.szText.c_str())) {
        for (const char *pszTag : {"<button>", "</button>", "<ocpbuttons>", "</ocpbuttons>"}) {
            Check(strstr(achTask.data(), pszTag) == nullptr);
        }
    } else {
        Check(achTask[0] == '\0');
    }
    return 0;
}
