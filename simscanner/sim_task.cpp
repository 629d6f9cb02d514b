/*
 * Builds and checks the fixed-width task header, pulls tag values out of a task's body, compares a
 * task with an expected layout and copies replies into a caller's buffer. A header is always
 * exactly SIM_TASK_HEADER bytes because each of its three numbers is zero-padded to 20 digits,
 * which every uint64_t fits. SimCheckTaskHeader relies on that width to read its fields at fixed
 * offsets, and SimTaskValue starts its search after them. SimTaskView turns the raw pointer into a
 * bounded view before anything else reads the task.
 */
#include "sim_task.h"

#include <cstring>

#include "sim_transcript.h"

// False for an empty view, so a field with no digits fails the header check.
bool SimDigits(std::string_view a_sv)
{
    return !a_sv.empty() && a_sv.find_first_not_of("0123456789") == std::string_view::npos;
}

// Expects only digits, as SimDigits checks first; "00000000000000000042" gives 42.
uint64_t SimDigitsValue(std::string_view a_sv)
{
    uint64_t u64 = 0;
    for (char ch : a_sv) {
        u64 = u64 * 10 + static_cast<uint64_t>(ch - '0');
    }
    return u64;
}

std::string SimTaskHeader(uint64_t a_u64Bytes, uint64_t a_u64Id)
{
    // %020llu pads every value to 20 digits, so the result is always 91 bytes; the reply field is
    // always zero.
    return SimFormat("<task bytes='%020llu' id='%020llu' reply='%020llu'>\n",
                     static_cast<unsigned long long>(a_u64Bytes), static_cast<unsigned long long>(a_u64Id), 0ULL);
}

std::string SimReadyReply(const char *a_pszStatus)
{
    std::string szBody = std::string("\t<reportstatus>\n\t\t<status>") + a_pszStatus + "</status>\n\t</reportstatus>\n</task>";
    // The header's own length is counted: bytes is 91 plus the body's size, which works because
    // the header's length does not depend on its values.
    return SimTaskHeader(SIM_TASK_HEADER + szBody.size(), 0) + szBody;
}

std::string SimCheckTaskHeader(std::string_view a_svTask, uint64_t &a_u64Id)
{
    // Offsets follow the layout: tag 0..12, bytes digits 13..32, "' id='" 33..38, id digits
    // 39..58, "' reply='" 59..67, reply digits 68..87 and "'>\n" 88..90, 91 bytes in all. The size
    // test comes first, so no substr starts past the end.
    if (a_svTask.size() < SIM_TASK_HEADER || a_svTask.substr(0, 13) != "<task bytes='" ||
        a_svTask.substr(33, 6) != "' id='" || a_svTask.substr(59, 9) != "' reply='" ||
        a_svTask.substr(88, 3) != "'>\n" || !SimDigits(a_svTask.substr(13, 20)) || !SimDigits(a_svTask.substr(39, 20)) ||
        !SimDigits(a_svTask.substr(68, 20))) {
        return "header not in the fixed form: " + std::string(a_svTask.substr(0, SIM_TASK_HEADER));
    }
    // The id is stored before the length and reply checks, so a caller gets it even when they
    // fail.
    a_u64Id = SimDigitsValue(a_svTask.substr(39, 20));
    uint64_t u64Bytes = SimDigitsValue(a_svTask.substr(13, 20));
    if (u64Bytes != a_svTask.size()) {
        return SimFormat("bytes value %llu differs from the task's length %zu", static_cast<unsigned long long>(u64Bytes),
                         a_svTask.size());
    }
    if (SimDigitsValue(a_svTask.substr(68, 20)) != 0) {
        return "reply value is not zero";
    }
    return std::string();
}

std::string SimTaskValue(std::string_view a_svTask, const char *a_pszName)
{
    std::string szOpen = std::string("<") + a_pszName + ">";
    // Searching from the end of the header keeps the header's own text out of the match; the tag
    // must be exactly "<name>", with no attributes.
    size_t sizetStart = a_svTask.find(szOpen, SIM_TASK_HEADER);
    if (sizetStart == std::string_view::npos) {
        return std::string();
    }
    sizetStart += szOpen.size();
    std::string_view svCdata = "<![CDATA[";
    if (a_svTask.substr(sizetStart, svCdata.size()) == svCdata) {
        sizetStart += svCdata.size();
        size_t sizetEnd = a_svTask.find("]]>", sizetStart);
        // A CDATA section without its "]]>" gives an empty value.
        return std::string(a_svTask.substr(sizetStart, sizetEnd == std::string_view::npos ? 0 : sizetEnd - sizetStart));
    }
    size_t sizetEnd = a_svTask.find('<', sizetStart);
    // Entities are not decoded; a value with no following '<' is empty.
    return std::string(a_svTask.substr(sizetStart, sizetEnd == std::string_view::npos ? 0 : sizetEnd - sizetStart));
}

std::string SimCompareLayout(std::string_view a_svTask, const std::string &a_szExpected)
{
    size_t sizetAt = 0;
    while (sizetAt < a_svTask.size() && sizetAt < a_szExpected.size() && a_svTask[sizetAt] == a_szExpected[sizetAt]) {
        ++sizetAt;
    }
    if (sizetAt == a_svTask.size() && sizetAt == a_szExpected.size()) {
        return std::string();
    }
    // The excerpt starts up to 16 bytes before the first differing byte and runs 40 bytes, so a
    // difference at byte 100 shows bytes 84..123 of each text. sizetFrom never exceeds either
    // length, so neither substr throws.
    size_t sizetFrom = sizetAt > 16 ? sizetAt - 16 : 0;
    std::string_view svExpected(a_szExpected);
    return SimFormat("task differs from its layout at byte %zu: expected '%s', got '%s'", sizetAt,
                     SimEscape(std::string(svExpected.substr(sizetFrom, 40))).c_str(),
                     SimEscape(std::string(a_svTask.substr(sizetFrom, 40))).c_str());
}

const char *SimReplyCopy(char *a_pchReply, size_t a_sizetMax, const std::string &a_szText)
{
    // Only the first a_sizetMax bytes are copied; the terminator written at a_sizetMax needs the
    // extra byte the buffer is given.
    size_t sizetLength = a_szText.size() < a_sizetMax ? a_szText.size() : a_sizetMax;
    memcpy(a_pchReply, a_szText.data(), sizetLength);
    a_pchReply[sizetLength] = '\0';
    return a_pchReply;
}

bool SimHasControl(const std::string &a_sz)
{
    for (char ch : a_sz) {
        // Tab, LF and CR count too; these are the same bytes SimEscape rewrites.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
            return true;
        }
    }
    return false;
}

bool SimTaskView(CSimTranscript &a_transcript, uint32_t a_u32Call, const char *a_pszTask,
                 std::string_view *a_psvTask)
{
    if (a_pszTask == nullptr) {
        a_transcript.Violation(a_u32Call, "null task");
        return false;
    }
    // strnlen reads at most SIM_TASK_MAX + 1 bytes, so a task of exactly SIM_TASK_MAX bytes
    // passes, while a longer or unterminated one yields SIM_TASK_MAX + 1.
    size_t sizetLength = strnlen(a_pszTask, SIM_TASK_MAX + 1);
    if (sizetLength > SIM_TASK_MAX) {
        a_transcript.Violation(a_u32Call, "task without a terminator in its first 1048576 bytes");
        return false;
    }
    *a_psvTask = std::string_view(a_pszTask, sizetLength);
    return true;
}
