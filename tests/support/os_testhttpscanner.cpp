/*
 * Plays a scanner's HTTP endpoints for tests through two faces that share one endpoint core. One
 * face is a loopback socket server with one thread per connection; the other installs itself as
 * the platform's USB scan provider and trades length-prefixed frames on bulk pipes. Each face
 * parses a request strictly and hands it to OsTestHttpScanner::Answer, which classifies the
 * endpoint, checks the client's protocol rules and picks the next scripted or default answer. The
 * face then reports what it sent through Replied, so that the registration state and the event
 * sequence number follow the replies. Every step is logged under one mutex into a transcript, with
 * VIOLATION lines for broken rules. A condition variable wakes tests waiting on counts or lines
 * and polls waiting on pushed events.
 */
#include "os_testhttpscanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Transcript text longer than this is shortened by Cut.
constexpr size_t kLineCut = 512;
// Requests (a registration carries a picture) are refused above this.
constexpr size_t kRequestMax = 4 * 1024 * 1024;
// A network header block that has grown past this without an empty line ends the connection.
constexpr size_t kHeadMax = 64 * 1024;
constexpr int kTickMs = 10;
// A request under way must go on within this; an idle connection closes after it.
constexpr int kStallMs = 5000;
// A network connection with no new request for a minute is closed; the clock restarts after each
// request is served.
constexpr int kIdleMs = 60000;
// Nesting deeper than this makes JsonReader reject the text.
constexpr int kJsonDepth = 64;

using Clock = std::chrono::steady_clock;

// A 600-byte body is logged as its first 512 bytes followed by "...(600 bytes)".
std::string Cut(const std::string &a_sz)
{
    return a_sz.size() <= kLineCut ? a_sz : a_sz.substr(0, kLineCut) + "...(" + std::to_string(a_sz.size()) + " bytes)";
}

// Accepts only 1 to 10 plain digits, with no sign or spaces. "4294967296" passes the length check,
// but its value is above UINT32_MAX, so the result is false.
bool Decimal(const std::string &a_sz, uint32_t *a_pu32)
{
    if (a_sz.empty() || a_sz.size() > 10 || !std::all_of(a_sz.begin(), a_sz.end(), ::isdigit)) {
        return false;
    }
    // Ten digits at most, so stoull cannot overflow here. The narrowed value is stored before the
    // range test and must be ignored when false is returned.
    unsigned long long ull = std::stoull(a_sz);
    *a_pu32 = static_cast<uint32_t>(ull);
    return ull <= UINT32_MAX;
}

// A strict reader: whole JSON objects only, so that what a lenient parser
// would let through shows as a violation.
class JsonReader {
public:
    // Keeps a reference to a_sz, so the text must outlive the reader, as it does in CheckRequest's
    // single-expression use.
    explicit JsonReader(const std::string &a_sz) : m_sz(a_sz) {}

    // The object's top-level members whose values are strings, raw.
    bool Object(std::vector<std::pair<std::string, std::string>> *a_pvmember)
    {
        // Depth 0 with a collector, so only the top level's string members are gathered.
        if (!Members(0, a_pvmember)) {
            return false;
        }
        Space();
        // Anything after the closing brace other than whitespace fails, so "{}x" is rejected.
        return m_pos == m_sz.size();
    }

private:
    void Space()
    {
        while (m_pos < m_sz.size() &&
               (m_sz[m_pos] == ' ' || m_sz[m_pos] == '\t' || m_sz[m_pos] == '\r' || m_sz[m_pos] == '\n')) {
            ++m_pos;
        }
    }
    // Skips whitespace first, so every token may be preceded by spaces or line breaks.
    bool Eat(char a_ch)
    {
        Space();
        if (m_pos < m_sz.size() && m_sz[m_pos] == a_ch) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool Digits()
    {
        size_t posStart = m_pos;
        while (m_pos < m_sz.size() && isdigit(static_cast<unsigned char>(m_sz[m_pos]))) {
            ++m_pos;
        }
        return m_pos > posStart;
    }
    // Checks the escapes but does not decode them: the member's value is the raw text between the
    // quotes.
    bool String(std::string *a_psz)
    {
        if (!Eat('"')) {
            return false;
        }
        size_t posStart = m_pos;
        while (m_pos < m_sz.size()) {
            unsigned char uch = static_cast<unsigned char>(m_sz[m_pos++]);
            if (uch == '"') {
                *a_psz = m_sz.substr(posStart, m_pos - 1 - posStart);
                return true;
            }
            // Raw control characters, line breaks among them, must be escaped in strict JSON, so
            // they fail here.
            if (uch < 0x20) {
                return false;
            }
            if (uch != '\\') {
                continue;
            }
            // Only the escapes JSON defines pass; a backslash at the very end of the text fails.
            if (m_pos >= m_sz.size() || strchr("\"\\/bfnrtu", m_sz[m_pos]) == nullptr) {
                return false;
            }
            size_t sizetHex = m_sz[m_pos++] == 'u' ? 4 : 0;
            for (; sizetHex > 0; --sizetHex, ++m_pos) {
                if (m_pos >= m_sz.size() || !isxdigit(static_cast<unsigned char>(m_sz[m_pos]))) {
                    return false;
                }
            }
        }
        return false;
    }
    // Called only from Value, which has already checked that m_pos is inside the text. It accepts
    // an optional minus, digits, an optional fraction and an optional exponent, as in "-1.5e+3".
    bool Number()
    {
        if (m_sz[m_pos] == '-') {
            ++m_pos;
        }
        if (!Digits()) {
            return false;
        }
        // The comma expression steps past the dot before requiring digits, so "1." fails.
        if (m_pos < m_sz.size() && m_sz[m_pos] == '.' && (++m_pos, !Digits())) {
            return false;
        }
        if (m_pos < m_sz.size() && (m_sz[m_pos] == 'e' || m_sz[m_pos] == 'E')) {
            ++m_pos;
            if (m_pos < m_sz.size() && (m_sz[m_pos] == '+' || m_sz[m_pos] == '-')) {
                ++m_pos;
            }
            return Digits();
        }
        return true;
    }
    bool Value(int a_lDepth, std::string *a_pszString)
    {
        Space();
        // a_lDepth grows by one for each object or array entered, so the 65th nested level fails.
        if (a_lDepth > kJsonDepth || m_pos >= m_sz.size()) {
            return false;
        }
        switch (m_sz[m_pos]) {
        case '{':
            // Nested objects are read with no collector, so their members never reach the caller.
            return Members(a_lDepth + 1, nullptr);
        case '[':
            return Elements(a_lDepth + 1);
        case '"':
            return String(a_pszString);
        default:
            break;
        }
        // A literal is matched by its leading characters. Any letter that follows is left for the
        // caller's next Eat to reject.
        for (const char *pszWord : {"true", "false", "null"}) {
            if (m_sz.compare(m_pos, strlen(pszWord), pszWord) == 0) {
                m_pos += strlen(pszWord);
                return true;
            }
        }
        return Number();
    }
    // An object is "{", then either "}" or name-colon-value pairs separated by commas and closed
    // by "}". Names must be strings, and a trailing comma fails.
    bool Members(int a_lDepth, std::vector<std::pair<std::string, std::string>> *a_pvmember)
    {
        if (!Eat('{')) {
            return false;
        }
        if (Eat('}')) {
            return true;
        }
        do {
            std::string szName;
            std::string szValue;
            // blString is worked out again right before Value reads the member's value. Whether it
            // is true therefore depends on the value's first character, never on the name's.
            bool blString = (Space(), m_pos < m_sz.size() && m_sz[m_pos] == '"');
            if (!String(&szName) || !Eat(':') ||
                !(Space(), blString = m_pos < m_sz.size() && m_sz[m_pos] == '"', Value(a_lDepth, &szValue))) {
                return false;
            }
            // Only members whose value is a string are kept; numbers, literals, objects and arrays
            // are checked and then dropped.
            if (a_pvmember != nullptr && blString) {
                a_pvmember->emplace_back(szName, szValue);
            }
        } while (Eat(','));
        return Eat('}');
    }
    // Element values are checked at the same depth guard, and any strings they hold are thrown
    // away.
    bool Elements(int a_lDepth)
    {
        if (!Eat('[')) {
            return false;
        }
        if (Eat(']')) {
            return true;
        }
        std::string szIgnored;
        do {
            if (!Value(a_lDepth, &szIgnored)) {
                return false;
            }
        } while (Eat(','));
        return Eat(']');
    }

    const std::string &m_sz;
    size_t m_pos = 0;
};

// The body's "EventSeqNum" value, wherever it stands (also in "Registered").
bool SeqNumOf(const std::string &a_szBody, std::string *a_pszValue)
{
    // Takes the first occurrence in the text at any depth, and only a quoted value counts.
    // {"Registered":{"EventSeqNum":"5"}} gives "5", while "EventSeqNum":5 gives false.
    const std::string szKey = "\"EventSeqNum\"";
    size_t pos = a_szBody.find(szKey);
    if (pos == std::string::npos) {
        return false;
    }
    pos = a_szBody.find_first_not_of(" \t\r\n", pos + szKey.size());
    if (pos == std::string::npos || a_szBody[pos] != ':') {
        return false;
    }
    pos = a_szBody.find_first_not_of(" \t\r\n", pos + 1);
    // A missing closing quote leaves posEnd at npos, and the lookup fails.
    size_t posEnd = pos == std::string::npos || a_szBody[pos] != '"' ? std::string::npos : a_szBody.find('"', pos + 1);
    if (posEnd == std::string::npos) {
        return false;
    }
    *a_pszValue = a_szBody.substr(pos + 1, posEnd - pos - 1);
    return true;
}

// A query item's value; a_szName alone matches a bare flag ("LP").
bool QueryItem(const std::string &a_szQuery, const std::string &a_szName, std::string *a_pszValue)
{
    // The loop runs while pos is at most the size, so an empty last item after a trailing "&" is
    // also compared.
    size_t pos = 0;
    while (pos <= a_szQuery.size()) {
        size_t posEnd = std::min(a_szQuery.find('&', pos), a_szQuery.size());
        std::string szItem = a_szQuery.substr(pos, posEnd - pos);
        size_t posEqual = szItem.find('=');
        if (szItem.substr(0, posEqual) == a_szName) {
            *a_pszValue = posEqual == std::string::npos ? "" : szItem.substr(posEqual + 1);
            // For "PCID=ab&LP", name "LP" gives "" and true, and "PCID" gives "ab". An item with
            // no "=" always yields an empty value and true.
            return posEqual != std::string::npos || a_pszValue->empty();
        }
        pos = posEnd + 1;
    }
    return false;
}

// Endpoints are told apart by path, method and query. Register must come with no query, and Poll
// must carry an LP item with an empty value. Anything else is Unknown.
OsTestHttpEndpoint Classify(const OsTestHttpRequest &a_request)
{
    std::string szFlag;
    if (a_request.szPath == "api/scanner/event") {
        if (a_request.szMethod == "POST" && a_request.szQuery.empty()) {
            return OsTestHttpEndpoint::Register;
        }
        if (a_request.szMethod == "DELETE") {
            return OsTestHttpEndpoint::Delete;
        }
        // Both "LP" and "LP=" count as the long-poll flag, because either way the value is empty.
        if (a_request.szMethod == "GET" && QueryItem(a_request.szQuery, "LP", &szFlag) && szFlag.empty()) {
            return OsTestHttpEndpoint::Poll;
        }
    }
    if (a_request.szMethod == "GET" && a_request.szQuery.empty() && a_request.szPath == "api/config/settings") {
        return OsTestHttpEndpoint::Settings;
    }
    if (a_request.szMethod == "GET" && a_request.szQuery.empty() && a_request.szPath == "api/scanner/status") {
        return OsTestHttpEndpoint::Status;
    }
    return OsTestHttpEndpoint::Unknown;
}

// Used when a test has scripted nothing for the endpoint. Register hands out sequence number 1,
// Poll waits for a pushed event, Unknown gets 404, and every other endpoint gets 200 with an empty
// object.
OsTestHttpAnswer DefaultAnswer(OsTestHttpEndpoint a_endpoint)
{
    switch (a_endpoint) {
    case OsTestHttpEndpoint::Register:
        return OsTestHttpAnswerReply(200, "{\"EventSeqNum\":\"1\"}");
    case OsTestHttpEndpoint::Poll:
        return OsTestHttpAnswerOf(OsTestHttpAnswer::Kind::Event);
    case OsTestHttpEndpoint::Unknown:
        return OsTestHttpAnswerReply(404);
    default:
        return OsTestHttpAnswerReply(200, "{}");
    }
}

// Parses the request line and header block (a_szText up to a_sizetEnd, the
// start of the empty line); "" when well formed, else what is wrong.
std::string ParseHead(const std::string &a_szText, size_t a_sizetEnd, const std::string &a_szTargetPrefix,
                      OsTestHttpRequest *a_prequest, size_t *a_psizetLength, bool *a_pblContinue)
{
    *a_psizetLength = 0;
    *a_pblContinue = false;
    // The request line must read "METHOD SP target SP HTTP/1.1". The second space is searched for
    // after the first, so a target that contains a space leaves trailing text before " HTTP/1.1"
    // and fails.
    size_t posLine = a_szText.find("\r\n");
    std::string szLine = a_szText.substr(0, posLine);
    size_t posSpace = szLine.find(' ');
    size_t posSpace2 = posSpace == std::string::npos ? std::string::npos : szLine.find(' ', posSpace + 1);
    if (posSpace2 == std::string::npos || szLine.compare(posSpace2, std::string::npos, " HTTP/1.1") != 0) {
        return "request line <" + Cut(szLine) + ">";
    }
    a_prequest->szMethod = szLine.substr(0, posSpace);
    std::string szTarget = szLine.substr(posSpace + 1, posSpace2 - posSpace - 1);
    // The method must be all upper-case letters, and the target must start with the face's prefix,
    // compared without case.
    if (a_prequest->szMethod.empty() ||
        !std::all_of(a_prequest->szMethod.begin(), a_prequest->szMethod.end(), ::isupper) ||
        strncasecmp(szTarget.c_str(), a_szTargetPrefix.c_str(), a_szTargetPrefix.size()) != 0) {
        return "request line <" + Cut(szLine) + ">";
    }
    // With the prefix "/", "GET /api/scanner/status?x=1 HTTP/1.1" gives path "api/scanner/status"
    // and query "x=1".
    szTarget.erase(0, a_szTargetPrefix.size());
    size_t posQuery = szTarget.find('?');
    a_prequest->szPath = szTarget.substr(0, posQuery);
    a_prequest->szQuery = posQuery == std::string::npos ? "" : szTarget.substr(posQuery + 1);
    // Header lines run from just after the request line up to the empty line. With no headers,
    // posLine equals a_sizetEnd and the loop body never runs.
    for (size_t pos = posLine + 2; pos < a_sizetEnd + 2;) {
        size_t posEnd = a_szText.find("\r\n", pos);
        std::string szHeader = a_szText.substr(pos, posEnd - pos);
        pos = posEnd + 2;
        size_t posColon = szHeader.find(": ");
        // A header needs a non-empty name followed by ": " exactly; "Host:USB" fails.
        if (posColon == std::string::npos || posColon == 0) {
            return "header <" + Cut(szHeader) + ">";
        }
        std::string szName = szHeader.substr(0, posColon);
        std::string szValue = szHeader.substr(posColon + 2);
        uint32_t u32Length = 0;
        if (strcasecmp(szName.c_str(), "Host") == 0) {
            a_prequest->szHost = szValue;
            a_prequest->blHost = true;
        } else if (strcasecmp(szName.c_str(), "Content-Length") == 0) {
            // A length that is not plain digits, or that is over kRequestMax, is refused before
            // any body is read.
            if (!Decimal(szValue, &u32Length) || u32Length > kRequestMax) {
                return "Content-Length <" + Cut(szValue) + ">";
            }
            *a_psizetLength = u32Length;
        } else if (strcasecmp(szName.c_str(), "Transfer-Encoding") == 0) {
            // Any Transfer-Encoding header at all is refused, so a client can only send a body
            // with Content-Length.
            return "Transfer-Encoding <" + Cut(szValue) + ">";
        } else if (strcasecmp(szName.c_str(), "Expect") == 0) {
            *a_pblContinue = strcasecmp(szValue.c_str(), "100-continue") == 0;
        }
    }
    return "";
}

// The reason phrase for the status line; a status not listed here gets the word "Status".
const char *Reason(unsigned a_uStatus)
{
    switch (a_uStatus) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    default:
        return "Status";
    }
}

// Least significant byte first: 18 is written as 0x12 0x00 0x00 0x00.
void PutLe32(std::string *a_psz, uint32_t a_u32)
{
    for (int i = 0; i < 4; ++i) {
        a_psz->push_back(static_cast<char>((a_u32 >> (8 * i)) & 0xff));
    }
}

// Reads the first four bytes, the last one highest. Its caller, TakeFrames, makes sure at least
// eight bytes are there.
uint32_t GetLe32(const std::string &a_sz)
{
    uint32_t u32 = 0;
    for (int i = 3; i >= 0; --i) {
        u32 = (u32 << 8) | static_cast<uint8_t>(a_sz[i]);
    }
    return u32;
}

} // namespace

// The other fields keep their defaults, so kind stays whatever OsTestHttpAnswer gives it.
OsTestHttpAnswer OsTestHttpAnswerReply(unsigned a_uStatus, const std::string &a_szBody, uint32_t a_u32Times)
{
    OsTestHttpAnswer answer;
    answer.uStatus = a_uStatus;
    answer.szBody = a_szBody;
    answer.u32Times = a_u32Times;
    return answer;
}

OsTestHttpAnswer OsTestHttpAnswerOf(OsTestHttpAnswer::Kind a_kind, uint32_t a_u32Times)
{
    OsTestHttpAnswer answer;
    answer.kind = a_kind;
    answer.u32Times = a_u32Times;
    return answer;
}

// The header is eight bytes: the total as little-endian 32 bits, the kind byte, then three zero
// bytes. A 10-byte text gives a total of 18 unless a_u32Total overrides it, which lets a test send
// a header that does not match its text.
std::string OsTestHttpFrame(uint8_t a_u8Kind, const std::string &a_szText, uint32_t a_u32Total)
{
    std::string sz;
    PutLe32(&sz, a_u32Total != 0 ? a_u32Total : static_cast<uint32_t>(8 + a_szText.size()));
    sz.push_back(static_cast<char>(a_u8Kind));
    sz.append(3, '\0');
    return sz + a_szText;
}

// All variants share the same system-status head. Escapes puts quotes, backslashes, "]]>" and
// percent signs into values.
std::string OsTestHttpStatusJson(OsTestHttpStatusDoc a_doc)
{
    const std::string szHead = "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"ETH0_CARRIER_DETECTED\":\"1\","
                               "\"ETH0_IP_ADDRESS\":\"127.0.0.1\",\"ETH0_MAC_ADDRESS\":\"02:00:00:00:00:01\","
                               "\"Vid\":\"0x1234\",\"Pid\":\"0x5678\",\"Mfg\":\"Maker\",\"UserMode\":\"SINGLE\","
                               "\"HCC_ENABLE_SSL\":\"0\",";
    switch (a_doc) {
    case OsTestHttpStatusDoc::Serial:
        return szHead + "\"Mdl\":\"Model 1\",\"HostName\":\"scanner1\",\"SerialNum\":\"SN0001\"}}";
    case OsTestHttpStatusDoc::NoSerial:
        return szHead + "\"Mdl\":\"Model 1\",\"HostName\":\"scanner1\"}}";
    case OsTestHttpStatusDoc::Escapes:
        return szHead + "\"Mdl\":\"Model \\\"1\\\"\",\"HostName\":\"scan\\\\ner\",\"DisplayName\":\"a]]>b\","
                        "\"WIFI_ESSID\":\"my%20net%25\",\"SerialNum\":\"SN%2F0001\"}}";
    default:
        // Any other variant ends the text right after "SerialNum":, so the document is cut short.
        return szHead + "\"Mdl\":\"Model 1\",\"SerialNum\":";
    }
}

// ---------------------------------------------------------------------------
// The endpoint logic.

void OsTestHttpScanner::Script(OsTestHttpEndpoint a_endpoint, const std::vector<OsTestHttpAnswer> &a_vanswer)
{
    // Setting a script also rewinds that endpoint to its first answer and clears the use count.
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t sizetAt = static_cast<size_t>(a_endpoint);
    m_avanswer[sizetAt] = a_vanswer;
    m_asizetNext[sizetAt] = 0;
    m_au32Taken[sizetAt] = 0;
}

void OsTestHttpScanner::PushEvent(const std::string &a_szEvent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The event waits in the queue until a poll takes it through TakeEvent; the notice wakes any
    // WaitEvent.
    m_dqszEvents.push_back(a_szEvent);
    NoteLocked("event pushed " + a_szEvent);
    m_cv.notify_all();
}

std::vector<std::string> OsTestHttpScanner::Transcript()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vszTranscript;
}

std::vector<std::string> OsTestHttpScanner::Violations()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> vsz;
    // Violation lines are picked out of the transcript by their "VIOLATION" prefix, in the order
    // they were noted.
    std::copy_if(m_vszTranscript.begin(), m_vszTranscript.end(), std::back_inserter(vsz),
                 [](const std::string &a_sz) { return a_sz.rfind("VIOLATION", 0) == 0; });
    return vsz;
}

uint32_t OsTestHttpScanner::ViolationCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_u32Violations;
}

uint32_t OsTestHttpScanner::Count(OsTestHttpEndpoint a_endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_au32Count[static_cast<size_t>(a_endpoint)];
}

std::string OsTestHttpScanner::LastBody(OsTestHttpEndpoint a_endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aszLastBody[static_cast<size_t>(a_endpoint)];
}

uint32_t OsTestHttpScanner::LastSeqNum()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_u32SeqNum;
}

bool OsTestHttpScanner::Registered()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blRegistered;
}

bool OsTestHttpScanner::WaitCount(OsTestHttpEndpoint a_endpoint, uint32_t a_u32Count, uint32_t a_u32Ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // NoteLocked in Answer sends its notice before the count is raised. Waiters only wake once the
    // lock is released, and by then the count has been raised.
    return m_cv.wait_for(lock, std::chrono::milliseconds(a_u32Ms),
                         [&] { return m_au32Count[static_cast<size_t>(a_endpoint)] >= a_u32Count; });
}

bool OsTestHttpScanner::WaitLine(const std::string &a_szText, uint32_t a_u32Ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Matches any part of any line, so "pistatus" also matches a line that holds "pistatus
    // success".
    return m_cv.wait_for(lock, std::chrono::milliseconds(a_u32Ms), [&] {
        return std::any_of(m_vszTranscript.begin(), m_vszTranscript.end(),
                           [&](const std::string &a_sz) { return a_sz.find(a_szText) != std::string::npos; });
    });
}

OsTestHttpAnswer OsTestHttpScanner::Answer(const char *a_szFace, const OsTestHttpRequest &a_request,
                                           OsTestHttpEndpoint *a_pendpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The whole classification, check and choice of answer runs under one lock, so requests from
    // both faces are counted and checked in a single order.
    OsTestHttpEndpoint endpoint = Classify(a_request);
    *a_pendpoint = endpoint;
    size_t sizetAt = static_cast<size_t>(endpoint);
    std::string szTarget = a_request.szPath + (a_request.szQuery.empty() ? "" : "?" + a_request.szQuery);
    NoteLocked(std::string(a_szFace) + " > " + a_request.szMethod + " " + szTarget +
               (a_request.szBody.empty() ? "" : " " + Cut(a_request.szBody)));
    CheckRequest(a_szFace, endpoint, a_request);
    ++m_au32Count[sizetAt];
    m_aszLastBody[sizetAt] = a_request.szBody;
    std::vector<OsTestHttpAnswer> &vanswer = m_avanswer[sizetAt];
    // With nothing scripted the count still rises and the body is still kept, and the fixed
    // default is returned.
    if (vanswer.empty()) {
        return DefaultAnswer(endpoint);
    }
    // With the script [A for 2 uses, B], the first call gives A with one use taken. The second
    // gives A again and moves on to B. B is the last answer, so it then repeats for good. u32Times
    // of 0 or 1 moves on after a single use.
    OsTestHttpAnswer answer = vanswer[m_asizetNext[sizetAt]];
    if (++m_au32Taken[sizetAt] >= answer.u32Times && m_asizetNext[sizetAt] + 1 < vanswer.size()) {
        ++m_asizetNext[sizetAt];
        m_au32Taken[sizetAt] = 0;
    }
    return answer;
}

void OsTestHttpScanner::CheckRequest(const char *a_szFace, OsTestHttpEndpoint a_endpoint,
                                     const OsTestHttpRequest &a_request)
{
    // Register, Delete and Poll each carry rules; any other known endpoint is not checked.
    std::string szValue;
    uint32_t u32Value = 0;
    if (a_endpoint == OsTestHttpEndpoint::Unknown) {
        ViolationLocked(a_szFace, "unknown endpoint " + a_request.szMethod + " " + Cut(a_request.szPath) + "?" +
                                      Cut(a_request.szQuery));
    }
    if (a_endpoint == OsTestHttpEndpoint::Register) {
        std::vector<std::pair<std::string, std::string>> vmember;
        // A body that is not one strict JSON object stops the checks here, and the sequence number
        // is not reset.
        if (!JsonReader(a_request.szBody).Object(&vmember)) {
            ViolationLocked(a_szFace, "register body is no JSON object");
            return;
        }
        auto Member = [&](const char *a_szName, std::string *a_psz) {
            auto it = std::find_if(vmember.begin(), vmember.end(),
                                   [&](const auto &a_pair) { return a_pair.first == a_szName; });
            *a_psz = it == vmember.end() ? "" : it->second;
            return it != vmember.end();
        };
        if (!Member("EventType", &szValue) || szValue != "SetOcpButtons") {
            ViolationLocked(a_szFace, "register body without \"EventType\":\"SetOcpButtons\"");
        }
        if (!Member("EventSeqNum", &szValue)) {
            ViolationLocked(a_szFace, "register body without \"EventSeqNum\"");
        }
        // The PCID only becomes the registered one in Replied, once the registration's reply hands
        // out a sequence number.
        if (!Member("PCID", &m_szPendingPcid) || m_szPendingPcid.empty()) {
            ViolationLocked(a_szFace, "register body without \"PCID\"");
        }
        // The client restarts its count with every registration.
        m_u32SeqNum = 0;
        return;
    }
    if (a_endpoint != OsTestHttpEndpoint::Delete && a_endpoint != OsTestHttpEndpoint::Poll) {
        return;
    }
    const char *pszWhat = a_endpoint == OsTestHttpEndpoint::Delete ? "delete" : "poll";
    // Before the first successful registration any non-empty PCID is accepted. After it, the PCID
    // must match the registered one.
    if (!QueryItem(a_request.szQuery, "PCID", &szValue) || szValue.empty() ||
        (m_blEverRegistered && szValue != m_szPcid)) {
        ViolationLocked(a_szFace, std::string(pszWhat) + " without the registered PCID <" + Cut(szValue) + ">");
    }
    if (a_endpoint == OsTestHttpEndpoint::Delete) {
        return;
    }
    // Withdrawn means a DELETE earlier got a 200 reply.
    if (!m_blRegistered) {
        ViolationLocked(a_szFace, m_blEverRegistered ? "poll after the registration was withdrawn"
                                                     : "poll before any registration");
    }
    // The poll must echo the number handed out last. After the default registration reply that is
    // 1; after an event with number 2 has gone out, it is 2.
    if (!QueryItem(a_request.szQuery, "EventSeqNum", &szValue) || !Decimal(szValue, &u32Value) ||
        u32Value != m_u32SeqNum) {
        ViolationLocked(a_szFace,
                        "poll EventSeqNum <" + Cut(szValue) + ">, last handed out " + std::to_string(m_u32SeqNum));
    }
    // Timeout must be present as plain digits. Its value only matters later, in PollWaitMs.
    if (!QueryItem(a_request.szQuery, "Timeout", &szValue) || !Decimal(szValue, &u32Value)) {
        ViolationLocked(a_szFace, "poll Timeout <" + Cut(szValue) + ">");
    }
}

bool OsTestHttpScanner::TakeEvent(std::string *a_pszBody)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dqszEvents.empty()) {
        return false;
    }
    *a_pszBody =
        "{\"EventSeqNum\":\"" + std::to_string(m_u32SeqNum + 1) + "\",\"Event\":\"" + m_dqszEvents.front() + "\"}";
    m_dqszEvents.pop_front();
    return true;
}

bool OsTestHttpScanner::WaitEvent(std::chrono::steady_clock::time_point a_tpUntil, const std::atomic<bool> *a_pblStop,
                                  std::string *a_pszBody)
{
    // Gives up when the deadline passes or a_pblStop is set, whichever comes first, and returns
    // false with a_pszBody untouched.
    while (!*a_pblStop && Clock::now() < a_tpUntil) {
        if (TakeEvent(a_pszBody)) {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // Short ticks, so that a stop is seen without a notice of its own.
        m_cv.wait_until(lock, std::min(a_tpUntil, Clock::now() + std::chrono::milliseconds(kTickMs)),
                        [this] { return !m_dqszEvents.empty(); });
    }
    return false;
}

// Takes the poll's Timeout in seconds, limited by m_u32PollWaitMs. Timeout=3 with a 10000 ms limit
// gives 3000. A missing or zero Timeout gives the limit.
uint32_t OsTestHttpScanner::PollWaitMs(const OsTestHttpRequest &a_request)
{
    std::string szValue;
    uint32_t u32Seconds = 0;
    uint32_t u32Cap = m_u32PollWaitMs;
    if (!QueryItem(a_request.szQuery, "Timeout", &szValue) || !Decimal(szValue, &u32Seconds) || u32Seconds == 0) {
        return u32Cap;
    }
    // Multiplying in 64 bits keeps a large Timeout from wrapping before the min.
    return std::min<uint64_t>(u32Cap, uint64_t{u32Seconds} * 1000);
}

void OsTestHttpScanner::Replied(const char *a_szFace, OsTestHttpEndpoint a_endpoint, unsigned a_uStatus,
                                const std::string &a_szBody)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    NoteLocked(std::string(a_szFace) + " < " + std::to_string(a_uStatus) +
               (a_szBody.empty() ? "" : " " + Cut(a_szBody)));
    std::string szValue;
    uint32_t u32Value = 0;
    // Any 200 reply whose body holds a quoted decimal EventSeqNum sets the number the next poll
    // must echo, whatever endpoint it answers.
    bool blSeqNum = a_uStatus == 200 && SeqNumOf(a_szBody, &szValue) && Decimal(szValue, &u32Value);
    if (blSeqNum) {
        m_u32SeqNum = u32Value;
    }
    // A registration counts only once its reply has handed out a sequence number; a refused or
    // broken reply leaves the state as it was.
    if (a_endpoint == OsTestHttpEndpoint::Register && blSeqNum) {
        m_blRegistered = true;
        m_blEverRegistered = true;
        m_szPcid = m_szPendingPcid;
    }
    // Only a 200 to a DELETE withdraws the registration. The PCID stays, so later polls are still
    // checked against it.
    if (a_endpoint == OsTestHttpEndpoint::Delete && a_uStatus == 200) {
        m_blRegistered = false;
    }
}

void OsTestHttpScanner::Note(const std::string &a_szLine)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    NoteLocked(a_szLine);
}

void OsTestHttpScanner::Violation(const char *a_szFace, const std::string &a_szWhat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ViolationLocked(a_szFace, a_szWhat);
}

void OsTestHttpScanner::ViolationLocked(const char *a_szFace, const std::string &a_szWhat)
{
    // Every violation also goes into the transcript, which is where Violations finds it again.
    NoteLocked(std::string("VIOLATION ") + a_szFace + " " + a_szWhat);
    ++m_u32Violations;
}

void OsTestHttpScanner::NoteLocked(const std::string &a_szLine)
{
    // Each line wakes every waiter, whether it is in WaitLine, WaitCount or WaitEvent, and each
    // one checks its own condition again.
    m_vszTranscript.push_back(a_szLine);
    m_cv.notify_all();
}

// ---------------------------------------------------------------------------
// The network face.

struct OsTestHttpScannerNet::Connection {
    // Shared by the reading helpers of one network connection; pblStop points at the face's stop
    // flag.
    int hSocket = -1;
    SSL *pssl = nullptr;
    std::string szBuffer;
    const std::atomic<bool> *pblStop = nullptr;

    // Reads what comes within one tick: >0 bytes, 0 nothing yet, -1 closed.
    int ReadSome()
    {
        char ach[16384];
        // Bytes TLS has already decrypted would not make the socket readable, so poll is skipped
        // when SSL_pending reports any.
        if (pssl == nullptr || SSL_pending(pssl) == 0) {
            pollfd pollfdSocket{hSocket, POLLIN, 0};
            int lReady = poll(&pollfdSocket, 1, kTickMs);
            if (lReady <= 0) {
                // A poll time-out gives 0 so the caller can check its clocks; a poll error counts
                // as a close.
                return lReady < 0 ? -1 : 0;
            }
        }
        int lRead =
            pssl != nullptr ? SSL_read(pssl, ach, sizeof(ach)) : static_cast<int>(recv(hSocket, ach, sizeof(ach), 0));
        if (lRead <= 0) {
            return -1;
        }
        szBuffer.append(ach, static_cast<size_t>(lRead));
        return lRead;
    }
    // Waits until the buffer holds a_sizetBytes; false on a close, a stop
    // or a client that stops sending.
    bool ReadUntil(size_t a_sizetBytes)
    {
        // The window is counted from the call, not from the last byte, so the whole rest of the
        // request must arrive within kStallMs.
        Clock::time_point tpUntil = Clock::now() + std::chrono::milliseconds(kStallMs);
        while (szBuffer.size() < a_sizetBytes && !*pblStop && Clock::now() < tpUntil) {
            if (ReadSome() < 0) {
                return false;
            }
        }
        return szBuffer.size() >= a_sizetBytes;
    }
    bool Write(const std::string &a_sz)
    {
        for (size_t pos = 0; pos < a_sz.size();) {
            // Writes go out in pieces of at most 1 MiB; a failed or zero-length write gives up on
            // the rest.
            int lChunk = static_cast<int>(std::min<size_t>(a_sz.size() - pos, 1 << 20));
            int lWritten = pssl != nullptr ? SSL_write(pssl, a_sz.data() + pos, lChunk)
                                           : static_cast<int>(send(hSocket, a_sz.data() + pos, lChunk, MSG_NOSIGNAL));
            if (lWritten <= 0) {
                return false;
            }
            pos += static_cast<size_t>(lWritten);
        }
        return true;
    }
};

OsTestHttpScannerNet::OsTestHttpScannerNet(OsTestHttpScanner &a_scanner, const char *a_szAddress,
                                           const OsTestCert *a_pcert)
    : m_scanner(a_scanner)
{
    if (a_pcert != nullptr) {
        // One TLS context serves every connection, and the destructor frees it.
        m_pctx = OsTestServerContext(*a_pcert);
    }
    m_szAddress = a_szAddress;
    Listen();
    m_threadAccept = std::thread([this] { Run(); });
}

void OsTestHttpScannerNet::Listen()
{
    // Returns early while a socket is open. After CloseListen it opens a new one on the port
    // recorded by the earlier call.
    std::lock_guard<std::mutex> lock(m_mutexListen);
    if (m_hListen >= 0) {
        return;
    }
    m_hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is taken again after a refusal while its connections, which
    // inherit the option, linger; the first port is the system's choice.
    int lOn = 1;
    if (m_u16Port != 0) {
        setsockopt(m_hListen, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof(lOn));
    }
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(m_u16Port);
    EXPECT_EQ(inet_pton(AF_INET, m_szAddress.c_str(), &sockaddrin.sin_addr), 1) << m_szAddress;
    // The first address byte must be 127, so the face never listens beyond loopback.
    EXPECT_EQ(ntohl(sockaddrin.sin_addr.s_addr) >> 24, 127u) << "loopback only";
    socklen_t socklen = sizeof(sockaddrin);
    EXPECT_EQ(bind(m_hListen, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)), 0);
    EXPECT_EQ(listen(m_hListen, 16), 0);
    setsockopt(m_hListen, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof(lOn));
    getsockname(m_hListen, reinterpret_cast<sockaddr *>(&sockaddrin), &socklen);
    // The port is kept so that a later Listen binds the same one again.
    m_u16Port = ntohs(sockaddrin.sin_port);
}

OsTestHttpScannerNet::~OsTestHttpScannerNet()
{
    m_blStop = true;
    // The accept thread is joined first so that no new connection thread is added while the others
    // are joined.
    m_threadAccept.join();
    std::lock_guard<std::mutex> lock(m_mutexThreads);
    for (std::thread &thread : m_vthread) {
        thread.join();
    }
    if (m_hListen >= 0) {
        close(m_hListen);
    }
    SSL_CTX_free(m_pctx);
}

void OsTestHttpScannerNet::Run()
{
    while (!m_blStop) {
        // The listen lock is held across poll and accept so that CloseListen cannot close the
        // socket under them. A Refuse answer therefore waits at most one tick for it.
        std::unique_lock<std::mutex> lockListen(m_mutexListen);
        if (m_hListen < 0) {
            lockListen.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
            continue;
        }
        pollfd pollfdListen{m_hListen, POLLIN, 0};
        if (poll(&pollfdListen, 1, kTickMs) <= 0) {
            continue;
        }
        int hSocket = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
        lockListen.unlock();
        if (hSocket < 0) {
            continue;
        }
        // Counts every accepted connection, including ones whose handshake later fails.
        ++m_u32Connections;
        std::lock_guard<std::mutex> lock(m_mutexThreads);
        // One thread per connection. Threads are only joined in the destructor, so each stays in
        // the list until then.
        m_vthread.emplace_back([this, hSocket] { Serve(hSocket); });
    }
}

void OsTestHttpScannerNet::Serve(int a_hSocket)
{
    // OpenSSL writes the socket without MSG_NOSIGNAL: a client that hangs up
    // mid-reply must end this connection with EPIPE, not the test program.
    sigset_t sigsetPipe;
    sigemptyset(&sigsetPipe);
    sigaddset(&sigsetPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigsetPipe, nullptr);
    Connection connection;
    connection.hSocket = a_hSocket;
    connection.pblStop = &m_blStop;
    // Bounds the blocking handshake and writes.
    timeval timevalWait{kStallMs / 1000, 0};
    setsockopt(a_hSocket, SOL_SOCKET, SO_RCVTIMEO, &timevalWait, sizeof(timevalWait));
    setsockopt(a_hSocket, SOL_SOCKET, SO_SNDTIMEO, &timevalWait, sizeof(timevalWait));
    if (m_pctx != nullptr) {
        connection.pssl = SSL_new(m_pctx);
        SSL_set_fd(connection.pssl, a_hSocket);
        // A failed handshake is noted but not counted as a violation, and the connection is closed
        // before any request is read.
        if (SSL_accept(connection.pssl) <= 0) {
            m_scanner.Note("net tls handshake failed");
            ERR_clear_error();
            SSL_free(connection.pssl);
            close(a_hSocket);
            return;
        }
    }
    Clock::time_point tpIdle = Clock::now() + std::chrono::milliseconds(kIdleMs);
    // Requests on one connection are served in turn, kept alive until a close, an error, a stop or
    // kIdleMs with no request.
    while (!m_blStop && Clock::now() < tpIdle) {
        size_t sizetEnd = connection.szBuffer.find("\r\n\r\n");
        if (sizetEnd == std::string::npos) {
            // Without an empty line yet, reading goes on until the header block passes kHeadMax or
            // the peer closes.
            if (connection.szBuffer.size() > kHeadMax || connection.ReadSome() < 0) {
                break;
            }
            continue;
        }
        OsTestHttpRequest request;
        size_t sizetLength = 0;
        bool blContinue = false;
        std::string szError = ParseHead(connection.szBuffer, sizetEnd, "/", &request, &sizetLength, &blContinue);
        // HTTP/1.1 requires a Host header, so its absence is treated like any other malformed
        // head.
        if (szError.empty() && !request.blHost) {
            szError = "no Host";
        }
        if (!szError.empty()) {
            m_scanner.Violation("net", "malformed request: " + szError);
            // A malformed request gets a 400 and the connection is closed, because the rest of the
            // buffer can no longer be framed.
            connection.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        // The interim 100 reply is only sent while part of the body is still missing, so a client
        // that sent everything does not get one.
        if (blContinue && connection.szBuffer.size() < sizetEnd + 4 + sizetLength) {
            connection.Write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (!connection.ReadUntil(sizetEnd + 4 + sizetLength)) {
            break;
        }
        request.szBody = connection.szBuffer.substr(sizetEnd + 4, sizetLength);
        // Bytes after this request stay in the buffer and become the start of the next one.
        connection.szBuffer.erase(0, sizetEnd + 4 + sizetLength);
        if (!ServeRequest(connection, request)) {
            break;
        }
        // The idle clock restarts only once a request has been answered.
        tpIdle = Clock::now() + std::chrono::milliseconds(kIdleMs);
    }
    if (connection.pssl != nullptr) {
        SSL_free(connection.pssl);
    }
    close(a_hSocket);
}

bool OsTestHttpScannerNet::ServeRequest(Connection &a_connection, const OsTestHttpRequest &a_request)
{
    OsTestHttpEndpoint endpoint = OsTestHttpEndpoint::Unknown;
    OsTestHttpAnswer answer = m_scanner.Answer("net", a_request, &endpoint);
    std::string szIgnored;
    // The scripted delay is waited in ticks, so a stop cuts it short.
    Clock::time_point tpDelay = Clock::now() + std::chrono::milliseconds(answer.u32DelayMs);
    while (!m_blStop && Clock::now() < tpDelay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    }
    unsigned uStatus = answer.uStatus;
    std::string szBody = answer.szBody;
    switch (answer.kind) {
    case OsTestHttpAnswer::Kind::Event:
        // An event poll holds the reply until a pushed event arrives or the poll's wait runs out,
        // which gives a 408 with no body.
        if (!m_scanner.WaitEvent(Clock::now() + std::chrono::milliseconds(m_scanner.PollWaitMs(a_request)), &m_blStop,
                                 &szBody)) {
            uStatus = 408;
            szBody.clear();
        } else {
            uStatus = 200;
        }
        break;
    case OsTestHttpAnswer::Kind::Stall:
        m_scanner.Note("net < stall");
        // Stall never answers: it throws away whatever the client sends until the client closes or
        // the face stops, then closes the connection.
        while (!m_blStop && a_connection.ReadSome() >= 0) {
            a_connection.szBuffer.clear();
        }
        return false;
    case OsTestHttpAnswer::Kind::Drop:
        m_scanner.Note("net < drop");
        // Drop closes the connection without a reply.
        return false;
    case OsTestHttpAnswer::Kind::Reset: {
        m_scanner.Note("net < reset");
        linger lingerNone{1, 0};
        // A linger of zero makes the close send a reset rather than an orderly shutdown.
        setsockopt(a_connection.hSocket, SOL_SOCKET, SO_LINGER, &lingerNone, sizeof(lingerNone));
        return false;
    }
    case OsTestHttpAnswer::Kind::Refuse:
        // No listener before the reply goes: the client's next try is refused.
        CloseListen();
        break;
    default:
        break;
    }
    // A stop during the delay or the event wait ends the connection with no reply and no Replied
    // report.
    if (m_blStop) {
        return false;
    }
    std::string szReply = "HTTP/1.1 " + std::to_string(uStatus) + " " + Reason(uStatus) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(szBody.size()) +
                          "\r\n\r\n" + szBody;
    // Replied is reported before the write, so the sequence number and registration follow the
    // answer even if the client has already gone.
    m_scanner.Replied("net", endpoint, uStatus, szBody);
    // After a Refuse the reply still goes out, but the connection is then closed.
    return a_connection.Write(szReply) && answer.kind != OsTestHttpAnswer::Kind::Refuse;
}

void OsTestHttpScannerNet::CloseListen()
{
    // Closing under the listen lock means the accept thread, which holds that lock across poll and
    // accept, never works on a closed descriptor.
    m_scanner.Note("net < refuse");
    std::lock_guard<std::mutex> lock(m_mutexListen);
    close(m_hListen);
    m_hListen = -1;
}

// ---------------------------------------------------------------------------
// The USB face.

struct OsTestHttpScannerUsb::File {
    // One open of the device name or of a pipe. s32Pipe is the pipe index, or the device-file
    // marker when the whole device was opened.
    OsTestHttpScannerUsb *pface;
    std::string szName;
    int32_t s32Pipe;
};

struct OsTestHttpScannerUsb::Pending {
    // A transfer waiting to be finished by Step. The transfer is copied, and prequest is handed
    // back in the completion.
    File *pfile;
    OsPlatUsbScanTransfer transfer;
    OsPlatUsbScanRequest *prequest;
    bool blCancel;
};

// Reply bytes that go out on the IN pipe once their time has come.
struct OsTestHttpScannerUsb::Due {
    Clock::time_point tp;
    std::string szBytes;
    OsTestHttpEndpoint endpoint;
    unsigned uStatus;
    std::string szBody;
    bool blSolicited;
    // Set for Drop, Reset and Refuse answers: when the entry comes due the device is marked gone
    // instead of bytes being delivered.
    bool blGone;
    // How it waits besides its time (HoldAnswers).
    Hold hold;
};

namespace {

// The provider functions are free functions, so they reach the single live face through this
// pointer under its own mutex.
std::mutex s_mutexUsbFace;
OsTestHttpScannerUsb *s_pusbface = nullptr;

EOSSTS UsbOpen(const char *a_szName, void **a_ppvHandle)
{
    std::lock_guard<std::mutex> lock(s_mutexUsbFace);
    // With no face installed, every open reports the file as not found.
    return s_pusbface == nullptr ? OS_STS_FILENOTFOUND : s_pusbface->Open(a_szName, a_ppvHandle);
}

EOSSTS UsbIoControl(void *a_pvHandle, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In, void *a_pvOut,
                    uint32_t a_u32Out, uint32_t *a_pu32Returned)
{
    // The handle is the File that Open allocated, so each call is routed to the face that opened
    // it.
    auto *pfile = static_cast<OsTestHttpScannerUsb::File *>(a_pvHandle);
    return pfile->pface->IoControl(pfile, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out, a_pu32Returned);
}

void UsbClose(void *a_pvHandle)
{
    auto *pfile = static_cast<OsTestHttpScannerUsb::File *>(a_pvHandle);
    pfile->pface->Close(pfile);
}

// The face has nothing to release when the platform terminates.
void UsbTerminate() {}

uint32_t UsbSubmit(void *a_pvHandle, const OsPlatUsbScanTransfer *a_ptransfer, OsPlatUsbScanRequest *a_prequest)
{
    auto *pfile = static_cast<OsTestHttpScannerUsb::File *>(a_pvHandle);
    return pfile->pface->Submit(pfile, a_ptransfer, a_prequest);
}

void UsbCancel(void *a_pvHandle, OsPlatUsbScanRequest *a_prequest)
{
    static_cast<OsTestHttpScannerUsb::File *>(a_pvHandle)->pface->Cancel(a_prequest);
}

const OsPlatUsbScanProvider kUsbProvider = {UsbOpen, UsbIoControl, UsbClose, UsbTerminate, UsbSubmit, UsbCancel};

// The reply text carried in a frame: a Status line, the JSON content type, an empty line, then the
// body.
std::string StatusText(unsigned a_uStatus, const std::string &a_szBody)
{
    return "Status: " + std::to_string(a_uStatus) + "\r\nContent-Type: application/json\r\n\r\n" + a_szBody;
}

} // namespace

OsTestHttpScannerUsb::OsTestHttpScannerUsb(OsTestHttpScanner &a_scanner, uint32_t a_u32Number, uint8_t a_u8Out,
                                           uint8_t a_u8In)
    : m_scanner(a_scanner), m_u32Number(a_u32Number), m_u8Out(a_u8Out), m_u8In(a_u8In)
{
    // Default layout: two bulk pipes, index 0 on the OUT endpoint a_u8Out and index 1 on the IN
    // endpoint a_u8In.
    m_vpipe = {{512, a_u8Out, 0, OS_PLATUSBSCAN_PIPE_BULK}, {512, a_u8In, 0, OS_PLATUSBSCAN_PIPE_BULK}};
    {
        std::lock_guard<std::mutex> lock(s_mutexUsbFace);
        // Only one face can be routed to at a time, because of the single static pointer.
        EXPECT_EQ(s_pusbface, nullptr) << "one USB face at a time";
        s_pusbface = this;
    }
    OsPlatUsbScanSetProvider(&kUsbProvider);
    m_thread = std::thread([this] { Run(); });
}

OsTestHttpScannerUsb::~OsTestHttpScannerUsb()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is set under the face's lock so that Run, which waits on the condition variable
        // under that lock, cannot miss the notice.
        m_blStop = true;
        m_cv.notify_all();
    }
    m_thread.join();
    std::lock_guard<std::mutex> lock(s_mutexUsbFace);
    // Every File must have been closed by now, since the provider is removed right after and later
    // calls could not reach this face.
    EXPECT_EQ(m_u32Files, 0u) << "pipe files left open";
    s_pusbface = nullptr;
    OsPlatUsbScanSetProvider(nullptr);
}

std::string OsTestHttpScannerUsb::DeviceName() const
{
    return std::string(OS_PLATUSBSCAN_PREFIX) + std::to_string(m_u32Number);
}

void OsTestHttpScannerUsb::SetPipes(const std::vector<OsPlatUsbScanPipeInformation> &a_vpipe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pipes beyond OS_PLATUSBSCAN_PIPES are dropped, so the configuration copied in Control always
    // fits.
    m_vpipe.assign(a_vpipe.begin(), a_vpipe.begin() + std::min<size_t>(a_vpipe.size(), OS_PLATUSBSCAN_PIPES));
}

void OsTestHttpScannerUsb::SetReadLimit(uint32_t a_u32Bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // 0 means no limit; otherwise each read completes with at most this many bytes.
    m_u32ReadLimit = a_u32Bytes;
}

void OsTestHttpScannerUsb::Send(const std::string &a_szBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The bytes go onto the IN stream as they are, with no frame added and no endpoint logic
    // involved.
    m_szIn += a_szBytes;
    m_cv.notify_all();
}

void OsTestHttpScannerUsb::HoldAnswers(OsTestHttpEndpoint a_endpoint, Hold a_hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only answers queued after this call take the hold, because Queue reads it when it creates
    // each entry.
    m_ahold[static_cast<size_t>(a_endpoint)] = a_hold;
}

void OsTestHttpScannerUsb::ReleaseAnswers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clears the holds for future answers and for those already queued; the time of each entry
    // still applies.
    m_ahold.fill(Hold::None);
    for (std::unique_ptr<Due> &pdue : m_vdue) {
        pdue->hold = Hold::None;
    }
    m_cv.notify_all();
}

size_t OsTestHttpScannerUsb::Unread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts both IN bytes that no read has taken yet and reply bytes that are still queued, timed
    // or held.
    size_t sizetUnread = m_szIn.size();
    for (const std::unique_ptr<Due> &pdue : m_vdue) {
        sizetUnread += pdue->szBytes.size();
    }
    return sizetUnread;
}

void OsTestHttpScannerUsb::Gone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // From now on opens fail, controls fail, submits are refused, and pending transfers complete
    // with a general failure at the next Step.
    m_blGone = true;
    m_cv.notify_all();
}

bool OsTestHttpScannerUsb::Timeouts(USBSCAN_TIMEOUT *a_ptimeout)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *a_ptimeout = m_timeouts;
    // The recorded time-outs are only meaningful when this returns true.
    return m_blTimeouts;
}

uint32_t OsTestHttpScannerUsb::OpenFiles()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_u32Files;
}

EOSSTS OsTestHttpScannerUsb::Open(const char *a_szName, void **a_ppvHandle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t u32Number = 0;
    int32_t s32Pipe = OS_PLATUSBSCAN_DEVICEFILE;
    // The name must parse, match this device number, and, unless it names the device file, give a
    // pipe index inside the current layout.
    if (m_blGone || !OsPlatUsbScanParseName(a_szName, &u32Number, &s32Pipe) || u32Number != m_u32Number ||
        (s32Pipe != OS_PLATUSBSCAN_DEVICEFILE && static_cast<size_t>(s32Pipe) >= m_vpipe.size())) {
        m_scanner.Note(std::string("usb open failed ") + a_szName);
        return OS_STS_FILENOTFOUND;
    }
    *a_ppvHandle = new File{this, a_szName, s32Pipe};
    ++m_u32Files;
    m_scanner.Note(std::string("usb open ") + a_szName);
    return OS_STS_SUCCESS;
}

EOSSTS OsTestHttpScannerUsb::IoControl(File *a_pfile, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In,
                                       void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Control(a_pfile, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out, a_pu32Returned);
}

EOSSTS OsTestHttpScannerUsb::Control(File *a_pfile, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In,
                                     void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned)
{
    *a_pu32Returned = 0;
    // Control is also used by Step for queued control transfers, so a gone device fails those too.
    if (m_blGone) {
        return OS_STS_FILENOTFOUND;
    }
    // An output buffer smaller than the configuration makes the request unsupported rather than
    // truncating it.
    if (a_u32Code == OS_PLATUSBSCAN_GETPIPECONFIGURATION && a_u32Out >= sizeof(OsPlatUsbScanPipeConfiguration)) {
        OsPlatUsbScanPipeConfiguration configuration{};
        configuration.u32NumberOfPipes = static_cast<uint32_t>(m_vpipe.size());
        std::copy(m_vpipe.begin(), m_vpipe.end(), configuration.aPipeInfo);
        memcpy(a_pvOut, &configuration, sizeof(configuration));
        *a_pu32Returned = sizeof(configuration);
        m_scanner.Note("usb control pipe-configuration " + a_pfile->szName);
        return OS_STS_SUCCESS;
    }
    // Only an input of exactly the time-out structure's size is taken; its values are logged and
    // kept for Timeouts.
    if (a_u32Code == OS_PLATUSBSCAN_SETTIMEOUT && a_u32In == sizeof(USBSCAN_TIMEOUT)) {
        memcpy(&m_timeouts, a_pvIn, sizeof(m_timeouts));
        m_blTimeouts = true;
        m_scanner.Note("usb control set-timeout read=" + std::to_string(m_timeouts.u32TimeoutRead) +
                       " write=" + std::to_string(m_timeouts.u32TimeoutWrite) +
                       " event=" + std::to_string(m_timeouts.u32TimeoutEvent));
        return OS_STS_SUCCESS;
    }
    if (a_u32Code == OS_PLATUSBSCAN_RESETPIPE && a_u32In == sizeof(uint32_t)) {
        uint32_t u32Type = 0;
        memcpy(&u32Type, a_pvIn, sizeof(u32Type));
        m_scanner.Note("usb control reset-pipe " + a_pfile->szName + " " + std::to_string(u32Type));
        return OS_STS_SUCCESS;
    }
    return OS_STS_NOTSUPPORTED;
}

void OsTestHttpScannerUsb::Close(File *a_pfile)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Close takes the face's lock, so a File is never deleted while Step works on it under that
    // lock.
    --m_u32Files;
    m_scanner.Note("usb close " + a_pfile->szName);
    delete a_pfile;
}

uint32_t OsTestHttpScannerUsb::Submit(File *a_pfile, const OsPlatUsbScanTransfer *a_ptransfer,
                                      OsPlatUsbScanRequest *a_prequest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_blGone || m_blStop) {
        return OS_PLATUSBSCAN_ERROR_GENFAILURE;
    }
    // The device file, or a pipe index no longer in the layout, maps to address 0, so a read or
    // write on it fails the direction check below.
    uint8_t u8Address = a_pfile->s32Pipe < 0 || static_cast<size_t>(a_pfile->s32Pipe) >= m_vpipe.size()
                            ? 0
                            : m_vpipe[static_cast<size_t>(a_pfile->s32Pipe)].u8EndpointAddress;
    bool blRead = a_ptransfer->eosplatusbscankind == OS_PLATUSBSCAN_READ;
    bool blWrite = a_ptransfer->eosplatusbscankind == OS_PLATUSBSCAN_WRITE;
    // Reads must target the IN endpoint and writes the OUT endpoint. Control transfers skip this
    // check.
    if ((blRead && u8Address != m_u8In) || (blWrite && u8Address != m_u8Out)) {
        m_scanner.Violation("usb", std::string(blRead ? "read on " : "write on ") + a_pfile->szName);
        return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
    }
    // The transfer is only queued here. It is always finished later on the face's thread, and
    // submit returns 0 at once.
    m_dqpending.push_back(std::make_unique<Pending>(Pending{a_pfile, *a_ptransfer, a_prequest, false}));
    for (std::unique_ptr<Due> &pdue : m_vdue) {
        // Submitting a read is what releases answers held with UntilRead.
        pdue->hold = blRead && pdue->hold == Hold::UntilRead ? Hold::None : pdue->hold;
    }
    m_cv.notify_all();
    return 0;
}

void OsTestHttpScannerUsb::Cancel(OsPlatUsbScanRequest *a_prequest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::unique_ptr<Pending> &ppending : m_dqpending) {
        ppending->blCancel = ppending->blCancel || ppending->prequest == a_prequest;
    }
    m_cv.notify_all();
}

// Completions go out without the face's lock: the platform takes its own.
void OsTestHttpScannerUsb::Run()
{
    // One pass of Step runs under the lock. With nothing to complete, the thread sleeps at most
    // one tick or until notified.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_blStop) {
        Completions vcompletion;
        Step(&vcompletion);
        if (vcompletion.empty()) {
            m_cv.wait_for(lock, std::chrono::milliseconds(kTickMs));
            continue;
        }
        lock.unlock();
        for (const Completion &completion : vcompletion) {
            OsPlatUsbScanComplete(completion.prequest, completion.u32Count, completion.u32Error);
        }
        lock.lock();
    }
    // On stop, every transfer still pending is aborted, so no caller is left waiting on a request
    // that will never finish.
    std::deque<std::unique_ptr<Pending>> dqpending;
    dqpending.swap(m_dqpending);
    lock.unlock();
    for (std::unique_ptr<Pending> &ppending : dqpending) {
        OsPlatUsbScanComplete(ppending->prequest, 0, OS_PLATUSBSCAN_ERROR_ABORTED);
    }
}

void OsTestHttpScannerUsb::Step(Completions *a_pcompletions)
{
    // The order matters. Writes and controls finish first, so a frame just written can queue its
    // answer. Due answers then feed the IN stream, then a waiting poll, and only then are reads
    // filled from what is there.
    Clock::time_point tpNow = Clock::now();
    for (auto it = m_dqpending.begin(); it != m_dqpending.end();) {
        Pending &pending = **it;
        uint32_t u32Returned = 0;
        // A cancelled transfer completes as aborted, and a gone device fails every pending
        // transfer.
        if (pending.blCancel || m_blGone) {
            a_pcompletions->push_back(
                {pending.prequest, 0,
                 pending.blCancel ? OS_PLATUSBSCAN_ERROR_ABORTED : OS_PLATUSBSCAN_ERROR_GENFAILURE});
        } else if (pending.transfer.eosplatusbscankind == OS_PLATUSBSCAN_WRITE) {
            // A write always completes in full, and whole frames are taken from the OUT stream as
            // soon as they are complete.
            m_szOut.append(static_cast<const char *>(pending.transfer.pvIn), pending.transfer.u32In);
            a_pcompletions->push_back({pending.prequest, pending.transfer.u32In, 0});
            TakeFrames();
        } else if (pending.transfer.eosplatusbscankind == OS_PLATUSBSCAN_CONTROL) {
            EOSSTS eossts =
                Control(pending.pfile, pending.transfer.u32Code, pending.transfer.pvIn, pending.transfer.u32In,
                        pending.transfer.pvOut, pending.transfer.u32Out, &u32Returned);
            a_pcompletions->push_back(
                {pending.prequest, u32Returned, eossts == OS_STS_SUCCESS ? 0u : OS_PLATUSBSCAN_ERROR_NOTSUPPORTED});
        } else {
            // Reads wait here until bytes are available.
            ++it;
            continue;
        }
        it = m_dqpending.erase(it);
    }
    for (auto it = m_vdue.begin(); it != m_vdue.end();) {
        Due &due = **it;
        // An entry goes out only when its time has come and it holds for nothing else; the rest
        // stay in order.
        if (due.tp > tpNow || due.hold != Hold::None) {
            ++it;
            continue;
        }
        if (due.blGone) {
            m_blGone = true;
            m_scanner.Note("usb < drop (device gone)");
        } else {
            m_szIn += due.szBytes;
            m_scanner.Replied("usb", due.endpoint, due.uStatus, due.szBody);
            // Delivering the answer to the one outstanding request allows the next request to be
            // written.
            m_blOutstanding = m_blOutstanding && !due.blSolicited;
        }
        it = m_vdue.erase(it);
    }
    std::string szBody;
    // The poll ends when an event is waiting or its deadline has passed. In the second case the
    // body is empty, which makes the status 408.
    if (m_blPolling && (m_scanner.TakeEvent(&szBody) || tpNow >= m_tpPollUntil)) {
        unsigned uStatus = szBody.empty() ? 408 : 200;
        m_blPolling = false;
        m_szIn += OsTestHttpFrame(m_u8PollKind, StatusText(uStatus, szBody));
        m_scanner.Replied("usb", OsTestHttpEndpoint::Poll, uStatus, szBody);
    }
    // Pending reads are filled in submission order, and each one takes as much as its buffer
    // allows. A gone device stops the filling, and the next Step fails those reads instead.
    for (auto it = m_dqpending.begin(); it != m_dqpending.end() && !m_szIn.empty() && !m_blGone;) {
        Pending &pending = **it;
        size_t sizetTake = std::min<size_t>(pending.transfer.u32Out, m_szIn.size());
        // With 100 bytes waiting, a 64-byte buffer and a read limit of 16, the read completes with
        // 16 bytes and 84 remain.
        sizetTake = m_u32ReadLimit == 0 ? sizetTake : std::min<size_t>(sizetTake, m_u32ReadLimit);
        memcpy(pending.transfer.pvOut, m_szIn.data(), sizetTake);
        m_szIn.erase(0, sizetTake);
        a_pcompletions->push_back({pending.prequest, static_cast<uint32_t>(sizetTake), 0});
        it = m_dqpending.erase(it);
    }
}

void OsTestHttpScannerUsb::TakeFrames()
{
    while (m_szOut.size() >= 8) {
        uint32_t u32Total = GetLe32(m_szOut);
        // A total below the header size or over kRequestMax, or nonzero bytes after the kind,
        // throws away the whole OUT stream, since the frames that follow can no longer be found.
        if (u32Total < 8 || u32Total > kRequestMax || m_szOut.compare(5, 3, std::string(3, '\0')) != 0) {
            m_scanner.Violation("usb", "malformed frame: total " + std::to_string(u32Total));
            m_szOut.clear();
            return;
        }
        // A frame that is not yet complete waits for more writes; the bytes stay in m_szOut.
        if (m_szOut.size() < u32Total) {
            return;
        }
        uint8_t u8Kind = static_cast<uint8_t>(m_szOut[4]);
        std::string szText = m_szOut.substr(8, u32Total - 8);
        m_szOut.erase(0, u32Total);
        HandleFrame(u8Kind, szText);
    }
}

void OsTestHttpScannerUsb::HandleFrame(uint8_t a_u8Kind, const std::string &a_szText)
{
    OsTestHttpRequest request;
    size_t sizetLength = 0;
    bool blContinue = false;
    size_t sizetEnd = a_szText.find("\r\n\r\n");
    std::string szError = sizetEnd == std::string::npos
                              ? "no empty line"
                              : ParseHead(a_szText, sizetEnd, "http://usb/", &request, &sizetLength, &blContinue);
    // Unlike the network face, bytes past the declared length are an error too: a Content-Length
    // of 5 with a 7-byte body fails.
    if (szError.empty() && a_szText.size() - sizetEnd - 4 != sizetLength) {
        szError = "Content-Length " + std::to_string(sizetLength) + ", body " +
                  std::to_string(a_szText.size() - sizetEnd - 4);
    }
    if (!szError.empty()) {
        m_scanner.Violation("usb", "malformed request: " + szError);
        // A malformed frame gets a 400 at once, in a frame of the same kind, bypassing the
        // endpoint logic and any delay or hold.
        m_szIn += OsTestHttpFrame(a_u8Kind, StatusText(400, ""));
        return;
    }
    request.szBody = a_szText.substr(sizetEnd + 4);
    // Host must be exactly "USB", with case mattering; a mismatch is noted but the request is
    // still served.
    if (request.szHost != "USB") {
        m_scanner.Violation("usb", "Host <" + Cut(request.szHost) + "> is not USB");
    }
    OsTestHttpEndpoint endpoint = OsTestHttpEndpoint::Unknown;
    OsTestHttpAnswer answer = m_scanner.Answer("usb", request, &endpoint);
    // The kind the client must use: '8' for any DELETE, 'E' for a poll, and '9' for everything
    // else.
    uint8_t u8Expected = request.szMethod == "DELETE" ? '8' : endpoint == OsTestHttpEndpoint::Poll ? 'E' : '9';
    if (a_u8Kind != u8Expected) {
        m_scanner.Violation("usb", std::string("frame kind '") + static_cast<char>(a_u8Kind) + "' for " +
                                       request.szMethod + " " + request.szPath);
    }
    // Every request except a poll is solicited. Only one of them may wait for its answer at a
    // time, while a poll may stand beside it.
    bool blSolicited = endpoint != OsTestHttpEndpoint::Poll;
    if (blSolicited && m_blOutstanding) {
        m_scanner.Violation("usb", "request written while another is unanswered");
    }
    // A new poll takes the place of one still waiting; the old poll never gets its own reply.
    if (!blSolicited && m_blPolling) {
        m_scanner.Note("usb poll replaced");
        m_blPolling = false;
    }
    m_blOutstanding = m_blOutstanding || blSolicited;
    // A scripted kind overrides the kind echoed back. The poll's wait is passed along but only
    // used by an Event answer.
    Queue(answer, endpoint, answer.u8Kind != 0 ? answer.u8Kind : a_u8Kind, blSolicited, m_scanner.PollWaitMs(request));
}

void OsTestHttpScannerUsb::Queue(const OsTestHttpAnswer &a_answer, OsTestHttpEndpoint a_endpoint, uint8_t a_u8Kind,
                                 bool a_blSolicited, uint32_t a_u32PollMs)
{
    // The answer comes due after its scripted delay, counted from when the frame was taken.
    Clock::time_point tp = Clock::now() + std::chrono::milliseconds(a_answer.u32DelayMs);
    // The hold is copied now, so a later HoldAnswers does not reach this answer, but
    // ReleaseAnswers does.
    Hold hold = m_ahold[static_cast<size_t>(a_endpoint)];
    std::string szText = StatusText(a_answer.uStatus, a_answer.szBody);
    switch (a_answer.kind) {
    case OsTestHttpAnswer::Kind::Event:
        // An event poll puts nothing on the queue. Step answers it through m_blPolling, and its
        // deadline includes the scripted delay.
        m_blPolling = true;
        m_u8PollKind = a_u8Kind;
        m_tpPollUntil = tp + std::chrono::milliseconds(a_u32PollMs);
        return;
    case OsTestHttpAnswer::Kind::Stall:
        m_scanner.Note("usb < stall");
        // Nothing will answer it: the client may go on after its time-out.
        m_blOutstanding = m_blOutstanding && !a_blSolicited;
        return;
    case OsTestHttpAnswer::Kind::Drop:
    case OsTestHttpAnswer::Kind::Reset:
    case OsTestHttpAnswer::Kind::Refuse:
        // All three end the device once their time comes, and none of them takes a hold.
        m_vdue.push_back(
            std::make_unique<Due>(Due{tp, "", a_endpoint, 0, "", a_blSolicited, true, Hold::None}));
        return;
    case OsTestHttpAnswer::Kind::Total:
        // The frame is sent with the scripted total in its header, whatever the real text length
        // is.
        m_vdue.push_back(std::make_unique<Due>(Due{tp, OsTestHttpFrame(a_u8Kind, szText, a_answer.u32Total),
                                                   a_endpoint, a_answer.uStatus, a_answer.szBody,
                                                   a_blSolicited, false, hold}));
        return;
    default:
        break;
    }
    std::string szBody = a_answer.szBody;
    // Padding makes the frame's real length equal u32Total. With 50 bytes of reply text and a
    // total of 70, 12 spaces go onto the body, and 8 + 62 = 70.
    if (a_answer.u32Total > 8 + szText.size()) {
        szBody.append(a_answer.u32Total - 8 - szText.size(), ' ');
    }
    m_vdue.push_back(std::make_unique<Due>(Due{tp, OsTestHttpFrame(a_u8Kind, StatusText(a_answer.uStatus, szBody)),
                                               a_endpoint, a_answer.uStatus, szBody, a_blSolicited, false,
                                               hold}));
}
