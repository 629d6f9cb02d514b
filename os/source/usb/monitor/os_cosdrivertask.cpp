/*
 * Builds driver task texts in caller buffers and sends them through a library entry point guarded
 * by the entry's mutex. Each builder writes the fixed first line with zeroed fields, then the body
 * and the closing tag. Values are escaped first, and a builder refuses with an empty buffer when
 * escaping or formatting fails. OsDriverTaskSend checks the text, clears the flags of closing
 * tasks, stamps the byte count, then runs CallOnce for each try. CallOnce stamps the id from the
 * counter, calls the library and copies the reply into a per-thread string. Reply tests search the
 * text for fixed elements.
 */
#include "os_cosdrivertask.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Each zero field is 20 digits that Stamp overwrites in place, so the text never changes length.
// The reply field is left as zeros.
constexpr char kLine[] = "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>";
static_assert(sizeof(kLine) - 1 == OS_DRIVERTASK_LINE, "the first line of a task");

constexpr char kBytesZero[] = "bytes='00000000000000000000'";
constexpr char kIdZero[] = "id='00000000000000000000'";
// Field width. %020u of any uint32_t, which has at most 10 digits, fills it exactly.
constexpr size_t kDigits = 20;
// Values of up to 31 characters.
constexpr size_t kMaxValue = 32; // a listed value, with its terminator

// Indexed by EOSDRIVERTASK. Entry 0 is never used, because the range check in OsDriverTaskPlain
// starts at 1.
const char *const kPlainNames[] = {"", "interfaceopen", "monitorend", "resourcelock", "resourceunlock", "sessionend",
                                   "interfaceclose"};

// The reply a thread was given, kept until its next send.
thread_local std::string t_szReply;

bool Format(char *a_szTask, size_t a_sizetTask, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

// An empty buffer when the task does not fit.
bool Format(char *a_szTask, size_t a_sizetTask, const char *a_szFormat, ...)
{
    va_list args;
    va_start(args, a_szFormat);
    // Only a negative length counts as failure.
    int nLength = SStrVprintf(a_szTask, a_sizetTask, a_szFormat, args);
    va_end(args);
    if (nLength < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> task does not fit in %zu characters...", a_sizetTask);
        return false;
    }
    return true;
}

// Each character may become "&amp;".
bool Escape(std::string &a_szEscaped, const char *a_szValue)
{
    const char *pszValue = a_szValue != nullptr ? a_szValue : "";
    // For example, "a&b" gets 3 * 5 + 1 = 16 bytes.
    a_szEscaped.assign(strlen(pszValue) * 5 + 1, '\0');
    if (!OsXmlValueEscape(a_szEscaped.data(), a_szEscaped.size(), pszValue)) {
        return false;
    }
    // Shrinks the string to the escaped text's length.
    a_szEscaped.resize(strlen(a_szEscaped.c_str()));
    return true;
}

bool Refuse(char *a_szTask, size_t a_sizetTask)
{
    // Guards against a null or zero-sized buffer before clearing it. The result is always false,
    // so callers can return it directly.
    if (a_szTask != nullptr && a_sizetTask != 0) {
        a_szTask[0] = '\0';
    }
    return false;
}

// Every occurrence of the zero field becomes "<name>='%020u'" of the value.
void Stamp(char *a_szTask, const char *a_szZero, uint32_t a_u32Value)
{
    char szDigits[kDigits + 1];
    // For example, 7 becomes nineteen zeros followed by 7.
    snprintf(szDigits, sizeof(szDigits), "%020u", static_cast<unsigned>(a_u32Value));
    // The length of the name part. For kIdZero, 25 - 20 - 1 = 4, the length of "id='", so the
    // digits start right after the quote. For kBytesZero it is 7.
    size_t sizetPrefix = strlen(a_szZero) - kDigits - 1;
    // Only fields that are still all zeros match, since the search is for the zeroed text.
    for (char *pch = strstr(a_szTask, a_szZero); pch != nullptr; pch = strstr(pch + strlen(a_szZero), a_szZero)) {
        memcpy(pch + sizetPrefix, szDigits, kDigits);
    }
}

const char *Fail()
{
    return COsXmlTask::ReplyFail();
}

const char *NoEntryPoint()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "scannerentry is null...");
    return Fail();
}

// One try under the library's mutex: null when the entry point is gone,
// else the reply, copied for this thread before the mutex is let go.
const char *CallOnce(OsDriverTaskEntry *a_posentry, char *a_szTask, bool &a_blNull)
{
    // Held across reading the entry point, the call and copying the reply, so the clean-up cannot
    // clear the entry point while a call runs.
    std::lock_guard<std::mutex> lock(a_posentry->m_mutexLibrary);
    PFNOSDRIVERENTRY pfnEntry = a_posentry->m_pfnEntryPoint;
    if (pfnEntry == nullptr) {
        return nullptr;
    }
    // fetch_add returns the old value, so the first id stamped is 1 and the counter ends up
    // holding the last id handed out.
    Stamp(a_szTask, kIdZero, a_posentry->m_u32TaskCounter.fetch_add(1) + 1);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "<OSZQS2DRV>%s</OSZQS2DRV>", a_szTask);
    const char *pszReply = nullptr;
    // The last error is zeroed before and after the call, so whatever the library sets is not left
    // for the caller.
    OsPlatSetLastError(0);
    // A C++ exception thrown out of the call is answered with the failure reply.
    try {
        pszReply = pfnEntry(a_szTask);
    } catch (...) {
        OS_LOG(OS_LOGLEVEL_ERROR, "scannerentry crashed...");
        pszReply = Fail();
    }
    OsPlatSetLastError(0);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "<DRV2OSZQS>%s</DRV2OSZQS>", pszReply != nullptr ? pszReply : "(null)");
    // A null reply sets a_blNull, which makes Send stop trying.
    a_blNull = pszReply == nullptr;
    if (a_blNull) {
        return Fail();
    }
    // The scan is bounded at one past the limit, so an overlong or unterminated reply is caught
    // without reading further.
    size_t sizetReply = strnlen(pszReply, OS_DRIVERTASK_MAXREPLY + 1);
    if (sizetReply > OS_DRIVERTASK_MAXREPLY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> reply longer than %zu characters...", OS_DRIVERTASK_MAXREPLY);
        a_blNull = true;
        return Fail();
    }
    // Copied while the mutex is held, since the library keeps its text only until its next call.
    t_szReply.assign(pszReply, sizetReply);
    return t_szReply.c_str();
}

} // namespace

bool OsDriverTaskPlain(char *a_szTask, size_t a_sizetTask, EOSDRIVERTASK a_eosdrivertask)
{
    // Only 1 to 6 are accepted. Anything else, 0 included, is refused with an empty buffer.
    if (a_eosdrivertask < OS_DRIVERTASK_INTERFACEOPEN || a_eosdrivertask > OS_DRIVERTASK_INTERFACECLOSE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "usbpnp>>> unknown task %d...", static_cast<int>(a_eosdrivertask));
        return Refuse(a_szTask, a_sizetTask);
    }
    const char *pszName = kPlainNames[a_eosdrivertask];
    // For example, OS_DRIVERTASK_SESSIONEND gives the first line, then
    // "\n\t<sessionend>\n\t</sessionend>\n</task>".
    return Format(a_szTask, a_sizetTask, "%s\n\t<%s>\n\t</%s>\n</task>", kLine, pszName, pszName);
}

bool OsDriverTaskInterfaceOpen(char *a_szTask, size_t a_sizetTask, const char *a_szCallerName, const char *a_szVersion,
                               const char *a_szDeviceFileName)
{
    std::string szCaller;
    std::string szVersion;
    std::string szFile;
    // Any escape failure refuses the whole task. The device file name is escaped and also wrapped
    // in CDATA.
    if (!Escape(szCaller, a_szCallerName) || !Escape(szVersion, a_szVersion) || !Escape(szFile, a_szDeviceFileName)) {
        return Refuse(a_szTask, a_sizetTask);
    }
    return Format(a_szTask, a_sizetTask,
                  "%s\n\t<interfaceopen>\n\t\t<callername>%s</callername>\n\t\t<versioncallername>%s</versioncallername>\n"
                  "\t\t<devicefilename><![CDATA[%s]]></devicefilename>\n\t\t<debug>\n"
                  "\t\t\t<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n\t\t<simulate>\n"
                  "\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n\t\t\t<simflatbed></simflatbed>\n"
                  "\t\t</simulate>\n\t</interfaceopen>\n</task>",
                  kLine, szCaller.c_str(), szVersion.c_str(), szFile.c_str());
}

bool OsDriverTaskMonitorBegin(char *a_szTask, size_t a_sizetTask, const char *a_szDevice)
{
    // The device text must end with its own line end, because the format puts the closing tag's
    // indentation straight after it.
    return Format(a_szTask, a_sizetTask,
                  "%s\n\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n%s\t        </device>\n"
                  "\t    </devicelist>\n\t</monitorbegin>\n</task>",
                  kLine, a_szDevice != nullptr ? a_szDevice : "");
}

bool OsDriverTaskSessionBegin(char *a_szTask, size_t a_sizetTask, const char *a_szLanguage)
{
    std::string szLanguage;
    if (!Escape(szLanguage, a_szLanguage)) {
        return Refuse(a_szTask, a_sizetTask);
    }
    return Format(a_szTask, a_sizetTask,
                  "%s\n\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n"
                  "\t\t<language>%s</language>\n\t</sessionbegin>\n</task>",
                  kLine, szLanguage.c_str());
}

bool OsDriverTaskRegisterCallback(char *a_szTask, size_t a_sizetTask, const char *a_szCallbackName,
                                  const void *a_pvFunction, const void *a_pvUser)
{
    std::string szName;
    // The addresses are checked before the name is escaped. %p writes them in the platform's
    // pointer notation.
    if (a_pvFunction == nullptr || a_pvUser == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "usbpnp>>> registercallback without an address...");
        return Refuse(a_szTask, a_sizetTask);
    }
    if (!Escape(szName, a_szCallbackName)) {
        return Refuse(a_szTask, a_sizetTask);
    }
    return Format(a_szTask, a_sizetTask,
                  "%s\n\t<registercallback>\n\t\t<callbackname>%s</callbackname>\n\t\t<functionptr>%p</functionptr>\n"
                  "\t\t<userargumentptr>%p</userargumentptr>\n\t</registercallback>\n</task>",
                  kLine, szName.c_str(), a_pvFunction, a_pvUser);
}

bool OsDriverTaskUserChanged(char *a_szTask, size_t a_sizetTask, bool a_blLoggedIn, const char *a_szSessionId,
                             const char *a_szUserName)
{
    std::string szSession;
    std::string szUser;
    if (!Escape(szSession, a_szSessionId) || !Escape(szUser, a_szUserName)) {
        return Refuse(a_szTask, a_sizetTask);
    }
    return Format(a_szTask, a_sizetTask,
                  "%s\n\t<userchanged>\n\t\t<loggedin>%s</loggedin>\n\t\t<sessionid>%s</sessionid>\n"
                  "\t\t<username><![CDATA[%s]]></username>\n\t</userchanged>\n</task>",
                  kLine, a_blLoggedIn ? "true" : "false", szSession.c_str(), szUser.c_str());
}

bool OsDriverTaskSetOcpButtons(char *a_szTask, size_t a_sizetTask, const char *a_szButtons)
{
    // The buttons text forms the whole body, so it must bring its own element tags.
    return Format(a_szTask, a_sizetTask, "%s\n%s\n</task>", kLine, a_szButtons != nullptr ? a_szButtons : "");
}

const char *OsDriverTaskSend(OsDriverTaskEntry *a_posentry, char *a_szTask, size_t a_sizetTask, int32_t a_lTries,
                             int32_t a_lWaitMs)
{
    // A missing entry, a missing buffer or an empty text gets the failure reply, and the flags are
    // left alone.
    if (a_posentry == nullptr || a_szTask == nullptr || a_sizetTask == 0 || a_szTask[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "usbpnp>>> no task...");
        return Fail();
    }
    size_t sizetTask = strnlen(a_szTask, a_sizetTask);
    // When strnlen returns the full size, the buffer holds no terminator.
    if (sizetTask == a_sizetTask) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "usbpnp>>> task not terminated within %zu characters...", a_sizetTask);
        return Fail();
    }
    // Matched anywhere in the text, not only as the body element.
    if (strstr(a_szTask, "<monitorend>") != nullptr) {
        a_posentry->m_blMonitoring = 0;
    }
    if (strstr(a_szTask, "<interfaceclose>") != nullptr) {
        a_posentry->m_blInterfaceOpen = 0;
    }
    {
        // Checked under the mutex so a library that is already gone is reported before any stamp.
        // CallOnce checks again, because the entry point can be cleared between the two checks.
        std::lock_guard<std::mutex> lock(a_posentry->m_mutexLibrary);
        if (a_posentry->m_pfnEntryPoint == nullptr) {
            return NoEntryPoint();
        }
    }
    // Stamped once, with the length found above. Digits replace digits, so that length stays
    // right. For example, a 120-character task gets bytes='00000000000000000120'.
    Stamp(a_szTask, kBytesZero, static_cast<uint32_t>(sizetTask));
    // Remains the failure reply when a_lTries is 0 or less, because the loop then never runs.
    const char *pszReply = Fail();
    for (int32_t lTry = 0; lTry < a_lTries; ++lTry) {
        bool blNull = false;
        pszReply = CallOnce(a_posentry, a_szTask, blNull);
        // Null from CallOnce means the entry point was cleared after the first check.
        if (pszReply == nullptr) {
            return NoEntryPoint();
        }
        // Only a busy status is retried. A null or overlong reply, or any other status, ends the
        // tries.
        if (blNull || OsDriverTaskReplyStatus(pszReply) != OS_DRIVERREPLY_BUSY) {
            return pszReply;
        }
        OsUsbWait(a_lWaitMs);
    }
    // After a_lTries busy replies, the last busy reply is returned.
    return pszReply;
}

EOSDRIVERREPLY OsDriverTaskReplyStatus(const char *a_szReply)
{
    if (a_szReply == nullptr) {
        return OS_DRIVERREPLY_FAILED;
    }
    if (strstr(a_szReply, "<status>success</status>") != nullptr) {
        return OS_DRIVERREPLY_SUCCESS;
    }
    // A null reply, a reply with no status element, or any other status text gives FAILED.
    return strstr(a_szReply, "<status>busy</status>") != nullptr ? OS_DRIVERREPLY_BUSY : OS_DRIVERREPLY_FAILED;
}

bool OsDriverTaskSucceeded(const char *a_szReply)
{
    return OsDriverTaskReplyStatus(a_szReply) == OS_DRIVERREPLY_SUCCESS;
}

bool OsDriverTaskReplyHasValue(const char *a_szReply, const char *a_szValue)
{
    // The length limit keeps the element below within its buffer: 15 characters of tags plus at
    // most 31 plus the terminator is 47, which fits in 48.
    if (a_szReply == nullptr || a_szValue == nullptr || strnlen(a_szValue, kMaxValue) >= kMaxValue) {
        return false;
    }
    char szElement[kMaxValue + 16];
    snprintf(szElement, sizeof(szElement), "<value>%s</value>", a_szValue);
    return strstr(a_szReply, szElement) != nullptr;
}
