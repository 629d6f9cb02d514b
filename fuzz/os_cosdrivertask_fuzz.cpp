// The reading of a driver library's replies: each try's reply as the send
// copies and tests it, with busy replies tried again, and the value lookup
// of a reply. Input: a byte of tries (low 3 bits), then the replies of the
// tries, separated by zero bytes; the last piece is also the value looked up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosxmltask.h"
#include "usb/monitor/os_cosdrivertask.h"
#include "usb/session/os_cosusbwait.h"

namespace {

std::vector<std::string> s_aszReplies;
size_t s_sizetCall = 0;

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

const char *FuzzEntry(const char *)
{
    const std::string &szReply = s_aszReplies[s_sizetCall < s_aszReplies.size() ? s_sizetCall : s_aszReplies.size() - 1];
    ++s_sizetCall;
    return szReply.c_str();
}

bool NoWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1 || a_sizetData > 70000) {
        return 0;
    }
    OsUsbSetWait(NoWait);
    int32_t lTries = a_pu8Data[0] & 7;
    std::string szRest(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1);
    s_aszReplies.clear();
    for (size_t sizetAt = 0;;) {
        size_t sizetEnd = szRest.find('\0', sizetAt);
        size_t sizetLength = sizetEnd == std::string::npos ? std::string::npos : sizetEnd - sizetAt;
        s_aszReplies.push_back(szRest.substr(sizetAt, sizetLength));
        if (sizetEnd == std::string::npos) {
            break;
        }
        sizetAt = sizetEnd + 1;
    }
    s_sizetCall = 0;

    static OsDriverTaskEntry s_entry;
    s_entry.m_pfnEntryPoint = FuzzEntry;
    char szTask[OS_DRIVERTASK_SIZE];
    Check(OsDriverTaskPlain(szTask, sizeof(szTask), OS_DRIVERTASK_RESOURCELOCK));
    const char *pszReply = OsDriverTaskSend(&s_entry, szTask, sizeof(szTask), lTries, 1000);
    Check(pszReply != nullptr);
    Check(s_sizetCall <= static_cast<size_t>(lTries));
    EOSDRIVERREPLY eosdriverreply = OsDriverTaskReplyStatus(pszReply);
    if (s_sizetCall == 0) {
        Check(strcmp(pszReply, COsXmlTask::ReplyFail()) == 0);
    } else {
        const std::string &szLast = s_aszReplies[std::min(s_sizetCall, s_aszReplies.size()) - 1];
        Check(szLast == pszReply);
        // Only busy replies are tried again, and only while tries are left.
        Check(eosdriverreply != OS_DRIVERREPLY_BUSY || s_sizetCall == static_cast<size_t>(lTries));
        Check((eosdriverreply == OS_DRIVERREPLY_SUCCESS) == OsDriverTaskSucceeded(pszReply));
    }

    const std::string &szValue = s_aszReplies.back();
    bool blHas = OsDriverTaskReplyHasValue(szRest.c_str(), szValue.c_str());
    Check(!blHas || (szValue.size() < 32 && strstr(szRest.c_str(), ("<value>" + szValue + "</value>").c_str()) != nullptr));
    return 0;
}
