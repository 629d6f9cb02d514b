// USB reply frames from any byte stream: each frame's length word is judged
// before anything is read behind it, and its header lines and body are
// found within the frame's own bytes (each text sits in a heap block of its
// exact size, so a read past it is caught).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/os_cosmemutil.h"
#include "usb/monitor/os_cosusbhttp.h"

namespace {

void CheckText(const uint8_t *a_pu8, size_t a_sizet)
{
    std::vector<char> vchText(a_pu8, a_pu8 + a_sizet);
    OsUsbHttpFrameText osusbhttpframetext{};
    bool blEnded = OsUsbHttpFrameParse(vchText.data(), vchText.size(), &osusbhttpframetext);
    if (blEnded != osusbhttpframetext.blHeaderEnded || osusbhttpframetext.u32Status > 999) {
        abort();
    }
    if (blEnded && (osusbhttpframetext.sizetBody == 0 || osusbhttpframetext.sizetBody > a_sizet ||
                    vchText[osusbhttpframetext.sizetBody - 1] != '\n')) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    size_t pos = 0;
    while (a_sizetData - pos >= sizeof(uint32_t)) {
        uint32_t u32Length = OsMemGetLe(a_pu8Data + pos, sizeof(uint32_t));
        if (!OsUsbHttpFrameLengthOk(u32Length)) {
            if (u32Length >= sizeof(OsUsbHttpHeader) && u32Length <= OS_USBHTTP_REPLYMAX + 8) {
                abort();
            }
            return 0; // the reader refuses the stream here
        }
        size_t sizetFrame = u32Length < a_sizetData - pos ? u32Length : a_sizetData - pos;
        if (sizetFrame > sizeof(OsUsbHttpHeader)) {
            CheckText(a_pu8Data + pos + sizeof(OsUsbHttpHeader), sizetFrame - sizeof(OsUsbHttpHeader));
        }
        pos += sizetFrame;
    }
    return 0;
}
