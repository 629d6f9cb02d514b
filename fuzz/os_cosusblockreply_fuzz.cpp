// The reader of a scanner's lock answer on what a lock-in pipe may bring:
// at most the receive size, any bytes, in a buffer one byte larger. Every
// value stays inside its field, the waking numbers within int32, and the
// connection order names each pipe with a port once, in the answer's
// order of their elements.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "usb/session/os_cosusblockexchange.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

bool Terminated(const char *a_sz, size_t a_sizet)
{
    return memchr(a_sz, '\0', a_sizet) != nullptr;
}

// The answer's elements of the pipes that the order may name.
const char *ElementOf(int32_t a_eosusbpipe)
{
    switch (a_eosusbpipe) {
    case OS_USBPIPE_BULKIN:
        return "<bulkin>";
    case OS_USBPIPE_BULKOUT:
        return "<bulkout>";
    case OS_USBPIPE_CONTROL:
        return "<control>";
    case OS_USBPIPE_IMAGEFRONT:
        return "<imagefront>";
    case OS_USBPIPE_IMAGEREAR:
        return "<imagerear>";
    case OS_USBPIPE_INTERRUPT:
        return "<interrupt>";
    case OS_USBPIPE_MGRIN:
        return "<mgrin>";
    case OS_USBPIPE_MGROUT:
        return "<mgrout>";
    default:
        return nullptr;
    }
}

// Each pipe with a port once, by where its element first stands, then
// zeros.
void CheckOrder(const char *a_szAnswer, const OsUsbLockReply &a_reply)
{
    std::set<int32_t> seteosusbpipe;
    const char *pszLast = nullptr;
    bool blEnded = false;
    for (int32_t eosusbpipe : a_reply.aeosusbpipeOrder) {
        if (eosusbpipe == 0) {
            blEnded = true;
            continue;
        }
        Check(!blEnded && ElementOf(eosusbpipe) != nullptr && seteosusbpipe.insert(eosusbpipe).second);
        Check(a_reply.alPort[OsUsbPipePort(eosusbpipe)] != 0);
        const char *psz = strstr(a_szAnswer, ElementOf(eosusbpipe));
        Check(psz != nullptr && (pszLast == nullptr || psz > pszLast));
        pszLast = psz;
    }
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
        bool blPort = ElementOf(eosusbpipe) != nullptr && a_reply.alPort[OsUsbPipePort(eosusbpipe)] != 0;
        Check(blPort == (seteosusbpipe.count(eosusbpipe) == 1));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::vector<char> vchAnswer(OS_USBLOCKREPLY_SIZE + 1, '\0');
    memcpy(vchAnswer.data(), a_pu8Data, std::min<size_t>(a_sizetData, OS_USBLOCKREPLY_SIZE));
    const char *pszAnswer = vchAnswer.data();
    OsUsbLockReply reply;
    memset(&reply, 0x5a, sizeof(reply));
    OsUsbLockReplyRead(pszAnswer, &reply);
    Check(Terminated(reply.szStatus, sizeof(reply.szStatus)));
    Check(Terminated(reply.szWakingCount, sizeof(reply.szWakingCount)));
    Check(Terminated(reply.szWakingMax, sizeof(reply.szWakingMax)));
    Check(reply.s64WakingCount >= INT32_MIN && reply.s64WakingCount <= INT32_MAX);
    Check(reply.s64WakingMax >= INT32_MIN && reply.s64WakingMax <= INT32_MAX);
    Check(reply.blIds == (strstr(pszAnswer, "<vid>") != nullptr));
    Check(reply.blIds || (reply.u16Vid == 0 && reply.u16Pid == 0));
    Check(reply.blInquiry == (strstr(pszAnswer, "<reportinquiry>") != nullptr));
    for (int32_t eosusbport : {OS_USBPORT_LOCKIN, OS_USBPORT_LOCKOUT, OS_USBPORT_BULKOUTINTERRUPT}) {
        Check(reply.alPort[eosusbport] == 0);
    }
    if (!reply.blInquiry) {
        for (int32_t lPort : reply.alPort) {
            Check(lPort == 0);
        }
        Check(reply.lReadTimeout == 0 && reply.aeosusbpipeOrder[0] == 0);
    }
    CheckOrder(pszAnswer, reply);
    return 0;
}
