/*
 * Builds task messages as indented XML text in a fixed-size buffer, which is either owned by the
 * object or a named per-thread block looked up on each access. TaskBegin writes a fixed-width
 * header whose bytes, id and reply fields are later overwritten in place. ElementBegin, ElementEnd
 * and the Add calls then append lines indented by a tracked nesting depth, and TaskEnd appends the
 * trailer and patches bytes with the final length. Every append goes through one writer that
 * copies all of its pieces or none, and a failed step sets a sticky error flag instead of stopping
 * later calls. Fragments build a bare element without a header, SetText loads finished text, and
 * the free functions stamp or rebuild a reply with a counter id and the request's id.
 */
#include "os_cosxmltask.h"

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemnamed.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_cosxmltext.h"

// State behind each COsXmlTask; when the object could not be created, every public method logs and
// returns its default.
class COsXmlTaskImpl {
public:
    // Allocated in the constructor only when there is no block name; otherwise it stays null and
    // the text lives in the named block.
    char *m_pchBuffer;
    // Bytes written, not counting the terminator; every path that sets it keeps it below
    // m_u32Size, so the terminator always fits.
    uint32_t m_u32Length;
    // Offsets of the 20-digit header fields; 0 means the field is absent, and XmlTaskPatch then
    // does nothing.
    int32_t m_lBytesOffset;
    int32_t m_lIdOffset;
    int32_t m_lReplyOffset;
    uint8_t m_blTaskBegun;
    // Set once an element is open; only then may values go on their own indented line.
    uint8_t m_blInElement;
    // A fragment has no header, and TaskEnd refuses to close it.
    uint8_t m_blFragment;
    // Empty means the owned buffer is used.
    char m_szBlockName[64];
    // Capacity in bytes, terminator included.
    uint32_t m_u32Size;
    // Nesting level; values that are not inline are written with one tab more than this.
    int32_t m_lDepth;
    // Sticky: it stays set until GetError clears it or the state is reset.
    uint8_t m_blError;
};

namespace {

// Each field is 20 characters wide, so a later patch never changes the text's length; bytes reads
// as '#' until TaskEnd or UpdateBytes writes it.
constexpr char g_szHeader[] =
    "<task bytes='####################' id='00000000000000000000' reply='00000000000000000000'>\n";
static_assert(sizeof(g_szHeader) - 1 == 91, "the task header is 91 bytes");
// Offsets into the header: 13 is the length of "<task bytes='", 39 is 13 + 20 + 6 for "' id='",
// and 68 is 39 + 20 + 9 for "' reply='".
constexpr int32_t OS_XMLTASK_BYTES = 13;
constexpr int32_t OS_XMLTASK_ID = 39;
constexpr int32_t OS_XMLTASK_REPLY = 68;
constexpr uint32_t OS_XMLTASK_FIELD = 20;
constexpr char g_szTrailer[] = "</task>\n";
constexpr uint32_t OS_XMLTASK_TRAILER = 8;
constexpr int32_t OS_XMLTASK_MAXINDENT = 10;
// "bytes='%020d' id='%020d' reply='%020d'" goes right after "<task ".
constexpr size_t OS_XMLTASK_STAMP = 83;
// The stamp begins after "<task " (6 bytes) and spans 7 + 20 + 6 + 20 + 9 + 20 + 1 = 83 bytes,
// ending with the quote before "'>".
constexpr size_t OS_XMLTASK_STAMPAT = 6;

// Ready-made replies carry zero ids and, unlike text ended by TaskEnd, no newline after "</task>".
#define OS_XMLTASK_REPLY_TEXT(a_szBytes, a_szStatus)                                                         \
    "<task bytes='" a_szBytes "' id='00000000000000000000' reply='00000000000000000000'>\n\t<reportstatus>\n" \
    "\t\t<status>" a_szStatus "</status>\n\t</reportstatus>\n</task>"

constexpr char g_szReplyBusy[] = OS_XMLTASK_REPLY_TEXT("00000000000000000155", "busy");
constexpr char g_szReplyDisconnected[] = OS_XMLTASK_REPLY_TEXT("00000000000000000163", "disconnected");
constexpr char g_szReplyFail[] = OS_XMLTASK_REPLY_TEXT("00000000000000000155", "fail");
constexpr char g_szReplyNotAvailable[] = OS_XMLTASK_REPLY_TEXT("00000000000000000163", "notavailable");
constexpr char g_szReplyNotOwner[] = OS_XMLTASK_REPLY_TEXT("00000000000000000159", "notowner");
constexpr char g_szReplySuccess[] = OS_XMLTASK_REPLY_TEXT("00000000000000000158", "success");
static_assert(sizeof(g_szReplyBusy) - 1 == 155 && sizeof(g_szReplyDisconnected) - 1 == 163 &&
                  sizeof(g_szReplyFail) - 1 == 155 && sizeof(g_szReplyNotAvailable) - 1 == 163 &&
                  sizeof(g_szReplyNotOwner) - 1 == 159 && sizeof(g_szReplySuccess) - 1 == 158,
              "each ready-made reply's bytes value is its own length");

// Taken while a wrapped reply takes its id from the caller's counter.
uint32_t g_u32WrapLock;

#define OS_XMLTASK_NOIMPL() OS_LOG(OS_LOGLEVEL_ASSERT, "m_posxmltaskimpl is null...")

// Null when the named block cannot be obtained; every caller that writes checks for this.
char *XmlTaskBuffer(COsXmlTaskImpl *a_posxmltaskimpl)
{
    if (a_posxmltaskimpl->m_szBlockName[0] == '\0') {
        return a_posxmltaskimpl->m_pchBuffer;
    }
    // Looked up on every access: each thread has its own block of the name.
    return static_cast<char *>(OsMemThreadSafeAlloc(a_posxmltaskimpl->m_szBlockName, a_posxmltaskimpl->m_u32Size,
                                                    OS_LOGFLAG_NORMAL, __FILE__, __LINE__));
}

void XmlTaskFail(COsXmlTaskImpl *a_posxmltaskimpl, const char *a_szMessage)
{
    OS_LOG(OS_LOGLEVEL_ASSERT, "%s", a_szMessage);
    a_posxmltaskimpl->m_blError = 1;
}

// A piece of text given by pointer and length; it need not be NUL-terminated.
struct XmlTaskChunk {
    const char *pch;
    size_t sizetLength;
};

XmlTaskChunk XmlTaskText(const char *a_sz)
{
    return XmlTaskChunk{a_sz, strlen(a_sz)};
}

// One addition, whole or not at all: the tabs, then the chunks, then a
// terminator. The check comes before the copy.
bool XmlTaskWrite(COsXmlTaskImpl *a_posxmltaskimpl, int32_t a_lTabs, std::initializer_list<XmlTaskChunk> a_chunks)
{
    char *pchBuffer = XmlTaskBuffer(a_posxmltaskimpl);
    if (pchBuffer == nullptr) {
        XmlTaskFail(a_posxmltaskimpl, "GetXmlTaskBuffer failed...");
        return false;
    }
    size_t sizetTabs = a_lTabs > 0 ? static_cast<size_t>(a_lTabs) : 0;
    size_t sizetTotal = sizetTabs;
    for (const XmlTaskChunk &chunk : a_chunks) {
        sizetTotal += chunk.sizetLength;
    }
    // One byte stays free for the terminator: with a size of 100 and a length of 90, a 9-byte
    // addition fits and leaves the NUL at index 99, while a 10-byte one is refused and nothing is
    // written.
    if (sizetTotal >= a_posxmltaskimpl->m_u32Size - a_posxmltaskimpl->m_u32Length) {
        XmlTaskFail(a_posxmltaskimpl, "xmltask>>> overflow...");
        return false;
    }
    char *pch = pchBuffer + a_posxmltaskimpl->m_u32Length;
    memset(pch, '\t', sizetTabs);
    pch += sizetTabs;
    for (const XmlTaskChunk &chunk : a_chunks) {
        memcpy(pch, chunk.pch, chunk.sizetLength);
        pch += chunk.sizetLength;
    }
    *pch = '\0';
    // The terminator is not counted, so the next write starts on top of it.
    a_posxmltaskimpl->m_u32Length += static_cast<uint32_t>(sizetTotal);
    return true;
}

// "%020d" over a header field, without its terminator. Offset 0 is no
// field (a loaded text without that attribute).
void XmlTaskPatch(COsXmlTaskImpl *a_posxmltaskimpl, int32_t a_lOffset, int32_t a_lValue)
{
    // The field must lie wholly inside the written text, which keeps a patch off a buffer that was
    // reset or loaded with shorter text.
    if (a_lOffset <= 0 || static_cast<uint32_t>(a_lOffset) + OS_XMLTASK_FIELD > a_posxmltaskimpl->m_u32Length) {
        return;
    }
    char *pchBuffer = XmlTaskBuffer(a_posxmltaskimpl);
    if (pchBuffer == nullptr) {
        XmlTaskFail(a_posxmltaskimpl, "GetXmlTaskBuffer failed...");
        return;
    }
    char szField[32];
    // 158 becomes "00000000000000000158"; any int32 fits in the 20 characters.
    snprintf(szField, sizeof(szField), "%020d", a_lValue);
    // Only the 20 digits are copied, so the closing quote after the field stays in place.
    memcpy(pchBuffer + a_lOffset, szField, OS_XMLTASK_FIELD);
}

// The checks an element step makes first: a name (or text), then the
// order the step needs.
bool XmlTaskCanStep(COsXmlTaskImpl *a_posxmltaskimpl, const char *a_pszName, bool a_blInOrder)
{
    if (a_pszName == nullptr) {
        XmlTaskFail(a_posxmltaskimpl, "xmltask>>> a_pszName is null...");
        return false;
    }
    if (!a_blInOrder) {
        XmlTaskFail(a_posxmltaskimpl, "xmltask>>> out of order...");
        return false;
    }
    return true;
}

// "<name>" or "</name>" on a line of its own.
bool XmlTaskTagLine(COsXmlTaskImpl *a_posxmltaskimpl, int32_t a_lTabs, const char *a_pszName, bool a_blEnd)
{
    return XmlTaskWrite(a_posxmltaskimpl, a_lTabs,
                        {a_blEnd ? XmlTaskChunk{"</", 2} : XmlTaskChunk{"<", 1}, XmlTaskText(a_pszName), {">\n", 2}});
}

bool XmlTaskCanAddValue(COsXmlTaskImpl *a_posxmltaskimpl, const char *a_pszName, const char *a_pszValue, bool a_blInline)
{
    if (a_pszName == nullptr || a_pszValue == nullptr) {
        XmlTaskFail(a_posxmltaskimpl, "xmltask>>> a_pszName or a_pszValue is null...");
        return false;
    }
    // Inline values may go at depth 0 inside a begun task; values on their own line need an open
    // element.
    if (a_posxmltaskimpl->m_blTaskBegun == 0 || (a_posxmltaskimpl->m_blInElement == 0 && !a_blInline)) {
        XmlTaskFail(a_posxmltaskimpl, "xmltask>>> out of order...");
        return false;
    }
    return true;
}

void XmlTaskValue(COsXmlTaskImpl *a_posxmltaskimpl, const char *a_pszName, const char *a_pszValue, bool a_blInline,
                  bool a_blCdata)
{
    if (!XmlTaskCanAddValue(a_posxmltaskimpl, a_pszName, a_pszValue, a_blInline)) {
        return;
    }
    // "]]>" would end the section early and let the rest pass as markup.
    if (a_blCdata && strstr(a_pszValue, "]]>") != nullptr) {
        XmlTaskFail(a_posxmltaskimpl, "xmltask>>> value holds ]]>...");
        return;
    }
    XmlTaskChunk name = XmlTaskText(a_pszName);
    // The value is copied as it is. At depth 2, for example, AddString("n", "v") writes
    // "\t\t\t<n>v</n>\n".
    XmlTaskWrite(a_posxmltaskimpl, a_blInline ? 0 : a_posxmltaskimpl->m_lDepth + 1,
                 {{"<", 1}, name, {">", 1}, a_blCdata ? XmlTaskChunk{"<![CDATA[", 9} : XmlTaskChunk{"", 0},
                  XmlTaskText(a_pszValue), a_blCdata ? XmlTaskChunk{"]]>", 3} : XmlTaskChunk{"", 0}, {"</", 2}, name,
                  {">\n", 2}});
}

// All state returns to its initial values and the whole buffer is zeroed, so later text is always
// terminated; if the buffer cannot be obtained, only the fields are reset.
void XmlTaskResetState(COsXmlTaskImpl *a_posxmltaskimpl)
{
    a_posxmltaskimpl->m_u32Length = 0;
    a_posxmltaskimpl->m_lBytesOffset = 0;
    a_posxmltaskimpl->m_lIdOffset = 0;
    a_posxmltaskimpl->m_lReplyOffset = 0;
    a_posxmltaskimpl->m_blTaskBegun = 0;
    a_posxmltaskimpl->m_blInElement = 0;
    a_posxmltaskimpl->m_blFragment = 0;
    a_posxmltaskimpl->m_lDepth = 0;
    a_posxmltaskimpl->m_blError = 0;
    char *pchBuffer = XmlTaskBuffer(a_posxmltaskimpl);
    if (pchBuffer != nullptr) {
        memset(pchBuffer, 0, a_posxmltaskimpl->m_u32Size);
    }
}

// A number added as a value; "%f" of the largest double has 309 digits
// before the point.
void XmlTaskAddNumber(COsXmlTask &a_osxmltask, const char *a_pszName, bool a_blInline, const char *a_szFormat, ...)
    OS_PRINTF_FORMAT(4, 5);
void XmlTaskAddNumber(COsXmlTask &a_osxmltask, const char *a_pszName, bool a_blInline, const char *a_szFormat, ...)
{
    // A sign, 309 digits, the point, six decimals and the NUL take 318 bytes, which fits; any
    // longer result is cut short by vsnprintf.
    char szValue[330];
    va_list valist;
    va_start(valist, a_szFormat);
    vsnprintf(szValue, sizeof(szValue), a_szFormat, valist);
    va_end(valist);
    a_osxmltask.AddString(a_pszName, szValue, a_blInline);
}

// Offset just past the first occurrence of the attribute anywhere in the text, or 0. In the header
// "id='" starts at 35, so the result is 39.
int32_t XmlTaskOffsetAfter(const char *a_szText, const char *a_szAttribute)
{
    const char *psz = strstr(a_szText, a_szAttribute);
    return psz == nullptr ? 0 : static_cast<int32_t>(psz - a_szText + static_cast<ptrdiff_t>(strlen(a_szAttribute)));
}

int32_t XmlTaskDigits(const char *a_pszDigits, int32_t a_lCount)
{
    int64_t s64Value = 0;
    // The loop stops once the value passes INT32_MAX, so the int64 cannot overflow; "99999999999"
    // gives INT32_MAX.
    for (int32_t l = 0; l < a_lCount && s64Value <= INT32_MAX; ++l) {
        s64Value = s64Value * 10 + (a_pszDigits[l] - '0');
    }
    return s64Value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s64Value);
}

} // namespace

COsXmlTask::COsXmlTask(const char *a_szBlockName, uint32_t a_u32Size)
{
    m_posxmltaskimpl = new (std::nothrow) COsXmlTaskImpl();
    if (m_posxmltaskimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posxmltaskimpl),
                 static_cast<int>(sizeof(COsXmlTaskImpl)), "COsXmlTaskImpl");
    // Sizes below OS_XMLTASK_MINSIZE are raised to it.
    m_posxmltaskimpl->m_u32Size = a_u32Size > OS_XMLTASK_MINSIZE ? a_u32Size : OS_XMLTASK_MINSIZE;
    if (a_szBlockName != nullptr && a_szBlockName[0] != '\0') {
        // A name that is too long or holds ':' sets the error and leaves the object with no buffer
        // at all.
        if (strlen(a_szBlockName) >= sizeof(m_posxmltaskimpl->m_szBlockName) || strchr(a_szBlockName, ':') != nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> a_szBlockName is not a block name...<%s>", a_szBlockName);
            m_posxmltaskimpl->m_blError = 1;
            return;
        }
        // With a name, nothing is allocated here; the block is obtained on first access.
        memcpy(m_posxmltaskimpl->m_szBlockName, a_szBlockName, strlen(a_szBlockName) + 1);
        return;
    }
    m_posxmltaskimpl->m_pchBuffer =
        static_cast<char *>(OsMemAlloc(m_posxmltaskimpl->m_u32Size, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (m_posxmltaskimpl->m_pchBuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed");
        m_posxmltaskimpl->m_blError = 1;
    }
}

COsXmlTask::~COsXmlTask()
{
    if (m_posxmltaskimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posxmltaskimpl));
    if (m_posxmltaskimpl->m_pchBuffer != nullptr) {
        OsMemFree(m_posxmltaskimpl->m_pchBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // A named block is released by its name.
    if (m_posxmltaskimpl->m_szBlockName[0] != '\0') {
        OsMemThreadSafeFree(m_posxmltaskimpl->m_szBlockName, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    delete m_posxmltaskimpl;
    m_posxmltaskimpl = nullptr;
}

char *COsXmlTask::GetBuffer()
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return nullptr;
    }
    return XmlTaskBuffer(m_posxmltaskimpl);
}

uint32_t COsXmlTask::GetLength()
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return 0;
    }
    return m_posxmltaskimpl->m_u32Length;
}

bool COsXmlTask::GetError(bool a_blClear)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return false;
    }
    // The flag reports any failure since the last clear or reset, not just the last call.
    bool blError = m_posxmltaskimpl->m_blError != 0;
    if (a_blClear) {
        m_posxmltaskimpl->m_blError = 0;
    }
    return blError;
}

void COsXmlTask::Reset()
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    XmlTaskResetState(m_posxmltaskimpl);
}

void COsXmlTask::TaskBegin(int32_t a_nTaskId, int32_t a_nReplyId, const char *a_szStatus)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    // Any earlier text is discarded.
    XmlTaskResetState(m_posxmltaskimpl);
    m_posxmltaskimpl->m_blTaskBegun = 1;
    // If the header does not fit, the error is set and the offsets stay 0, so later id and bytes
    // patches do nothing.
    if (!XmlTaskWrite(m_posxmltaskimpl, 0, {{g_szHeader, sizeof(g_szHeader) - 1}})) {
        return;
    }
    m_posxmltaskimpl->m_lBytesOffset = OS_XMLTASK_BYTES;
    m_posxmltaskimpl->m_lIdOffset = OS_XMLTASK_ID;
    m_posxmltaskimpl->m_lReplyOffset = OS_XMLTASK_REPLY;
    // An id of 0 leaves the zero field as written.
    if (a_nTaskId != 0) {
        SetTaskId(a_nTaskId);
    }
    if (a_nReplyId != 0) {
        SetReplyId(a_nReplyId);
    }
    // A status adds a complete <reportstatus> element at depth 1.
    if (a_szStatus != nullptr && a_szStatus[0] != '\0') {
        ReportStatus(a_szStatus);
    }
}

void COsXmlTask::ElementBegin(const char *a_pszName, int32_t a_lDepth)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (!XmlTaskCanStep(m_posxmltaskimpl, a_pszName, m_posxmltaskimpl->m_blTaskBegun != 0)) {
        return;
    }
    // Depth must rise by exactly one: after TaskBegin (depth 0) ElementBegin("a", 1) is accepted,
    // but ElementBegin("b", 3) sets the error.
    if (a_lDepth != m_posxmltaskimpl->m_lDepth + 1) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> depth error...%d, must be %d", a_lDepth, m_posxmltaskimpl->m_lDepth + 1);
        m_posxmltaskimpl->m_blError = 1;
        return;
    }
    // The depth follows the caller's calls even when the line did not fit,
    // so that a balanced sequence still ends at depth 0.
    XmlTaskTagLine(m_posxmltaskimpl, a_lDepth, a_pszName, false);
    m_posxmltaskimpl->m_lDepth = a_lDepth;
    m_posxmltaskimpl->m_blInElement = 1;
}

// The closing name is written as given and is not compared with the opening one; nesting is
// tracked only by depth.
void COsXmlTask::ElementEnd(const char *a_pszName)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (!XmlTaskCanStep(m_posxmltaskimpl, a_pszName, m_posxmltaskimpl->m_blTaskBegun != 0)) {
        return;
    }
    if (m_posxmltaskimpl->m_lDepth < 1) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> depth error...%d, must be 1 or more", m_posxmltaskimpl->m_lDepth);
        m_posxmltaskimpl->m_blError = 1;
        return;
    }
    XmlTaskTagLine(m_posxmltaskimpl, m_posxmltaskimpl->m_lDepth, a_pszName, true);
    m_posxmltaskimpl->m_lDepth -= 1;
    // Back at depth 0, only inline values are accepted until another element opens.
    m_posxmltaskimpl->m_blInElement = m_posxmltaskimpl->m_lDepth > 0 ? 1 : 0;
}

void COsXmlTask::TaskEnd()
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (m_posxmltaskimpl->m_blTaskBegun == 0 || m_posxmltaskimpl->m_blFragment != 0) {
        XmlTaskFail(m_posxmltaskimpl, "xmltask>>> out of order...");
        return;
    }
    if (m_posxmltaskimpl->m_lDepth != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> depth error...%d, must be 0", m_posxmltaskimpl->m_lDepth);
        m_posxmltaskimpl->m_blError = 1;
        return;
    }
    // The task counts as ended even if the trailer below does not fit.
    m_posxmltaskimpl->m_blTaskBegun = 0;
    // The same rule as XmlTaskWrite, checked first so that the log shows the length needed.
    if (m_posxmltaskimpl->m_u32Length + OS_XMLTASK_TRAILER >= m_posxmltaskimpl->m_u32Size) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "buffer overflow...%d",
               static_cast<int>(m_posxmltaskimpl->m_u32Length + OS_XMLTASK_TRAILER));
        m_posxmltaskimpl->m_blError = 1;
        return;
    }
    // The bytes field receives the final length, trailer included: an empty task is 91 + 8 = 99
    // bytes.
    if (XmlTaskWrite(m_posxmltaskimpl, 0, {{g_szTrailer, OS_XMLTASK_TRAILER}})) {
        XmlTaskPatch(m_posxmltaskimpl, m_posxmltaskimpl->m_lBytesOffset,
                     static_cast<int32_t>(m_posxmltaskimpl->m_u32Length));
    }
}

void COsXmlTask::AddString(const char *a_pszName, const char *a_pszValue, bool a_blInline)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    XmlTaskValue(m_posxmltaskimpl, a_pszName, a_pszValue, a_blInline, false);
}

void COsXmlTask::AddCdata(const char *a_pszName, const char *a_pszValue)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    XmlTaskValue(m_posxmltaskimpl, a_pszName, a_pszValue, false, true);
}

void COsXmlTask::AddText(const char *a_pszName, const char *a_pszValue)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (a_pszName == nullptr) {
        XmlTaskFail(m_posxmltaskimpl, "a_pszName is null...");
        return;
    }
    // A value holding '<' or '>' goes into CDATA; a null value reaches XmlTaskValue, which sets
    // the error.
    bool blCdata = a_pszValue != nullptr && strpbrk(a_pszValue, "<>") != nullptr;
    XmlTaskValue(m_posxmltaskimpl, a_pszName, a_pszValue, false, blCdata);
}

void COsXmlTask::AddLong(const char *a_pszName, int32_t a_lValue, bool a_blInline)
{
    XmlTaskAddNumber(*this, a_pszName, a_blInline, "%d", a_lValue);
}

void COsXmlTask::AddSlong(const char *a_pszName, long a_slValue, bool a_blInline)
{
    XmlTaskAddNumber(*this, a_pszName, a_blInline, "%ld", a_slValue);
}

void COsXmlTask::AddUlong(const char *a_pszName, uint32_t a_u32Value, bool a_blInline)
{
    XmlTaskAddNumber(*this, a_pszName, a_blInline, "%u", a_u32Value);
}

void COsXmlTask::AddUlong64(const char *a_pszName, uint64_t a_u64Value, bool a_blInline)
{
    XmlTaskAddNumber(*this, a_pszName, a_blInline, "%llu", static_cast<unsigned long long>(a_u64Value));
}

void COsXmlTask::AddDouble(const char *a_pszName, double a_dValue, bool a_blInline)
{
    XmlTaskAddNumber(*this, a_pszName, a_blInline, "%f", a_dValue);
}

void COsXmlTask::AddPointer(const char *a_pszName, const void *a_pvValue)
{
    // Zero-padded hex with two digits per byte, which is 16 digits for 8-byte pointers.
    XmlTaskAddNumber(*this, a_pszName, false, "%0*" PRIxPTR, static_cast<int>(2 * sizeof(void *)),
                     reinterpret_cast<uintptr_t>(a_pvValue));
}

void COsXmlTask::ReportStatus(const char *a_szStatus)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    // Read before ElementBegin changes the depth; a status needs a begun task at depth 0.
    bool blReady = m_posxmltaskimpl->m_blTaskBegun != 0 && m_posxmltaskimpl->m_lDepth == 0;
    ElementBegin("reportstatus", 1);
    // ElementBegin has already set the error and written nothing, so the value and the closing tag
    // are skipped.
    if (!blReady) {
        return;
    }
    AddString("status", a_szStatus);
    ElementEnd("reportstatus");
}

void COsXmlTask::AppendText(const char *a_szText, uint32_t a_u32Length, int32_t a_lIndent)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (!XmlTaskCanStep(m_posxmltaskimpl, a_szText, m_posxmltaskimpl->m_blTaskBegun != 0)) {
        return;
    }
    // The text ends at its terminator as well as at the length.
    size_t sizetLength = a_u32Length == 0 ? strlen(a_szText) : strnlen(a_szText, a_u32Length);
    if (a_lIndent > 0) {
        // Each line, newline included, gets up to 10 tabs; if one does not fit, the lines before
        // it stay written.
        int32_t lTabs = a_lIndent < OS_XMLTASK_MAXINDENT ? a_lIndent : OS_XMLTASK_MAXINDENT;
        const char *pch = a_szText;
        const char *pchEnd = a_szText + sizetLength;
        while (pch < pchEnd) {
            const void *pvLf = memchr(pch, '\n', static_cast<size_t>(pchEnd - pch));
            const char *pchLine = pvLf == nullptr ? pchEnd : static_cast<const char *>(pvLf) + 1;
            if (!XmlTaskWrite(m_posxmltaskimpl, lTabs, {{pch, static_cast<size_t>(pchLine - pch)}})) {
                return;
            }
            pch = pchLine;
        }
        return;
    }
    // At indent 0, one leading newline and, after writing, one trailing tab are dropped, so
    // "\n\t<x>1</x>\n\t" is stored as "\t<x>1</x>\n".
    if (sizetLength > 0 && a_szText[0] == '\n') {
        a_szText += 1;
        sizetLength -= 1;
    }
    if (sizetLength == 0 || !XmlTaskWrite(m_posxmltaskimpl, 0, {{a_szText, sizetLength}})) {
        return;
    }
    char *pchBuffer = XmlTaskBuffer(m_posxmltaskimpl);
    // The write succeeded, so the buffer exists and the length is at least 1.
    if (pchBuffer[m_posxmltaskimpl->m_u32Length - 1] == '\t') {
        m_posxmltaskimpl->m_u32Length -= 1;
        pchBuffer[m_posxmltaskimpl->m_u32Length] = '\0';
    }
}

// Needs no task and discards any earlier text; the opening tag is indented by a_lDepth tabs.
void COsXmlTask::FragmentBegin(const char *a_pszName, int32_t a_lDepth)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (!XmlTaskCanStep(m_posxmltaskimpl, a_pszName, true)) {
        return;
    }
    if (a_lDepth < 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> depth error...%d, must be %d", a_lDepth, 0);
        m_posxmltaskimpl->m_blError = 1;
        return;
    }
    XmlTaskResetState(m_posxmltaskimpl);
    m_posxmltaskimpl->m_blTaskBegun = 1;
    m_posxmltaskimpl->m_blFragment = 1;
    m_posxmltaskimpl->m_lDepth = a_lDepth;
    // At depth 0, only inline values are accepted inside the fragment.
    m_posxmltaskimpl->m_blInElement = a_lDepth > 0 ? 1 : 0;
    XmlTaskTagLine(m_posxmltaskimpl, a_lDepth, a_pszName, false);
}

void COsXmlTask::FragmentEnd(const char *a_pszName)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (!XmlTaskCanStep(m_posxmltaskimpl, a_pszName, m_posxmltaskimpl->m_blFragment != 0)) {
        return;
    }
    // The closing tag goes at the current depth, and the state returns to no task at depth 0.
    XmlTaskTagLine(m_posxmltaskimpl, m_posxmltaskimpl->m_lDepth, a_pszName, true);
    m_posxmltaskimpl->m_blTaskBegun = 0;
    m_posxmltaskimpl->m_blFragment = 0;
    m_posxmltaskimpl->m_blInElement = 0;
    m_posxmltaskimpl->m_lDepth = 0;
}

void COsXmlTask::SetTaskId(int32_t a_nTaskId)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (a_nTaskId < 0) {
        XmlTaskFail(m_posxmltaskimpl, "xmltask>>> a_nTaskId is negative...");
        return;
    }
    // After SetText with no id attribute the offset is 0 and nothing changes.
    XmlTaskPatch(m_posxmltaskimpl, m_posxmltaskimpl->m_lIdOffset, a_nTaskId);
}

void COsXmlTask::SetReplyId(int32_t a_nReplyId)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    if (a_nReplyId < 0) {
        XmlTaskFail(m_posxmltaskimpl, "xmltask>>> a_nReplyId is negative...");
        return;
    }
    XmlTaskPatch(m_posxmltaskimpl, m_posxmltaskimpl->m_lReplyOffset, a_nReplyId);
}

void COsXmlTask::UpdateBytes()
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return;
    }
    const char *pchBuffer = XmlTaskBuffer(m_posxmltaskimpl);
    if (pchBuffer == nullptr) {
        XmlTaskFail(m_posxmltaskimpl, "GetXmlTaskBuffer failed...");
        return;
    }
    // Counts up to the terminator rather than using m_u32Length, capped at the buffer size.
    XmlTaskPatch(m_posxmltaskimpl, m_posxmltaskimpl->m_lBytesOffset,
                 static_cast<int32_t>(strnlen(pchBuffer, m_posxmltaskimpl->m_u32Size)));
}

// Returns 0 on success and 1 on failure; the loaded text is not marked as a begun task, so element
// and value steps on it set the error.
uint32_t COsXmlTask::SetText(const char *a_szText)
{
    if (m_posxmltaskimpl == nullptr) {
        OS_XMLTASK_NOIMPL();
        return 1;
    }
    if (a_szText == nullptr) {
        XmlTaskFail(m_posxmltaskimpl, "xmltask>>> a_szText is null...");
        return 1;
    }
    char *pchBuffer = XmlTaskBuffer(m_posxmltaskimpl);
    if (pchBuffer == nullptr) {
        XmlTaskFail(m_posxmltaskimpl, "GetXmlTaskBuffer failed...");
        return 1;
    }
    // The reset comes before the length check, so text that is too long still leaves the buffer
    // empty, and the zeroed buffer terminates the copy.
    XmlTaskResetState(m_posxmltaskimpl);
    size_t sizetLength = strlen(a_szText);
    if (sizetLength >= m_posxmltaskimpl->m_u32Size) {
        XmlTaskFail(m_posxmltaskimpl, "xmltask>>> overflow...");
        return 1;
    }
    memcpy(pchBuffer, a_szText, sizetLength);
    m_posxmltaskimpl->m_u32Length = static_cast<uint32_t>(sizetLength);
    // Each offset is taken from the attribute's first occurrence anywhere in the text, or 0 if it
    // is absent.
    m_posxmltaskimpl->m_lIdOffset = XmlTaskOffsetAfter(pchBuffer, "id='");
    m_posxmltaskimpl->m_lReplyOffset = XmlTaskOffsetAfter(pchBuffer, "reply='");
    m_posxmltaskimpl->m_lBytesOffset = XmlTaskOffsetAfter(pchBuffer, "bytes='");
    return 0;
}

// Needs no object; returns 0 when the text is null, does not start with "<task" after whitespace,
// or has no id.
int32_t COsXmlTask::GetTaskId(const char *a_szTask)
{
    if (a_szTask == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTask is NULL...");
        return 0;
    }
    const char *psz = a_szTask + strspn(a_szTask, " \t\r\n");
    if (strncmp(psz, "<task", 5) != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTask does not start with: <task");
        return 0;
    }
    psz += 5;
    // The search covers only the header, up to the first '<' or '>'.
    const void *pvId = memmem(psz, strcspn(psz, "<>"), "id='", 4);
    if (pvId == nullptr) {
        return 0;
    }
    const char *pszDigits = static_cast<const char *>(pvId) + 4;
    int32_t lDigits = 0;
    while (lDigits < 20 && pszDigits[lDigits] >= '0' && pszDigits[lDigits] <= '9') {
        lDigits += 1;
    }
    // A malformed id is logged but the digits read are still returned, so "id='42'" gives 42.
    if (lDigits != 20 || pszDigits[20] != '\'') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTask does not have a valid id=");
    }
    return XmlTaskDigits(pszDigits, lDigits);
}

const char *COsXmlTask::ReplyBusy()
{
    return g_szReplyBusy;
}

const char *COsXmlTask::ReplyDisconnected()
{
    return g_szReplyDisconnected;
}

const char *COsXmlTask::ReplyFail()
{
    return g_szReplyFail;
}

const char *COsXmlTask::ReplyNotAvailable()
{
    return g_szReplyNotAvailable;
}

const char *COsXmlTask::ReplyNotOwner()
{
    return g_szReplyNotOwner;
}

const char *COsXmlTask::ReplySuccess()
{
    return g_szReplySuccess;
}

// Overwrites the header fields of the caller's reply in place with its own length, the next
// counter value and the request's id truncated to 32 bits.
void OsXmlTaskStampReply(const char *a_szTask, char *a_szReply, uint32_t *a_pu32Counter)
{
    if (a_szReply == nullptr || a_pu32Counter == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> null argument...");
        return;
    }
    // The stamp covers the header's three fields; anything else would be overrun.
    size_t sizetReply = strlen(a_szReply);
    // The reply must start with a header laid out as TaskBegin writes it, at least 89 bytes long.
    if (strncmp(a_szReply, "<task bytes='", 13) != 0 || sizetReply < OS_XMLTASK_STAMPAT + OS_XMLTASK_STAMP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "xmltask>>> reply has no task header to stamp...<%.64s>", a_szReply);
        return;
    }
    uint64_t u64Id = 0;
    OsXmlTaskGetId(a_szTask, &u64Id);
    *a_pu32Counter += 1;
    // snprintf writes 83 characters plus its NUL here; only the 83 characters are copied, so the
    // "'>" after the fields stays in place.
    char szStamp[OS_XMLTASK_STAMP + 1];
    snprintf(szStamp, sizeof(szStamp), "bytes='%020d' id='%020d' reply='%020d'", static_cast<int>(sizetReply),
             static_cast<int>(*a_pu32Counter), static_cast<int>(static_cast<uint32_t>(u64Id)));
    memcpy(a_szReply + OS_XMLTASK_STAMPAT, szStamp, OS_XMLTASK_STAMP);
}

// Rebuilds a reply inside a_posxmltask with a fresh header and returns that task's buffer, which
// stays valid until the task is reset or destroyed.
const char *OsXmlTaskWrapReply(const char *a_szTask, const char *a_szReply, COsXmlTask *a_posxmltask,
                               uint32_t *a_pu32Counter)
{
    // An empty reply is replaced by the ready-made fail reply.
    if (a_szReply == nullptr || a_szReply[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Lexicon call returned NULL");
        return COsXmlTask::ReplyFail();
    }
    const char *pszClose = strchr(a_szReply, '>');
    // Without a task, a counter or a closing '>', the reply is returned as it is.
    if (a_posxmltask == nullptr || a_pu32Counter == nullptr || pszClose == nullptr) {
        return a_szReply;
    }
    // The body starts after the first '>' and one optional CR and LF, and ends at the first
    // "</task>"; the old header's attributes are dropped.
    const char *pszBody = pszClose + 1;
    pszBody += *pszBody == '\r' ? 1 : 0;
    pszBody += *pszBody == '\n' ? 1 : 0;
    const char *pszEnd = strstr(pszBody, "</task>");
    if (pszEnd == nullptr) {
        return a_szReply;
    }
    uint64_t u64Id = 0;
    OsXmlTaskGetId(a_szTask, &u64Id);
    // The lock covers only the counter increment and the header write that takes its value.
    OsSyncSpinLock(&g_u32WrapLock);
    *a_pu32Counter += 1;
    a_posxmltask->TaskBegin(static_cast<int32_t>(*a_pu32Counter), static_cast<int32_t>(static_cast<uint32_t>(u64Id)),
                            nullptr);
    OsSyncSpinUnlock(&g_u32WrapLock);
    // AppendText drops the tab that indents "</task>".
    if (pszEnd > pszBody) {
        a_posxmltask->AppendText(pszBody, static_cast<uint32_t>(pszEnd - pszBody), 0);
    }
    a_posxmltask->TaskEnd();
    // TaskEnd already sets bytes when it succeeds; this still sets it from the text's length when
    // TaskEnd fails on depth or space.
    a_posxmltask->UpdateBytes();
    return a_posxmltask->GetBuffer();
}
