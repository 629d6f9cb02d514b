// The task layout both simulated entry points check, written here from the
// layout itself so that a fault in the caller's writer is not mirrored:
// "<task bytes='" 20 digits "' id='" 20 digits "' reply='" 20 digits "'>" LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t SIM_TASK_HEADER = 91;
// A longer task is not read.
constexpr size_t SIM_TASK_MAX = 1024 * 1024;

class CSimTranscript;

// The task as a view; false, with its violation line, for a null task or
// one without a terminator in its first SIM_TASK_MAX bytes.
bool SimTaskView(CSimTranscript &a_transcript, uint32_t a_u32Call, const char *a_pszTask,
                 std::string_view *a_psvTask);

std::string SimTaskHeader(uint64_t a_u64Bytes, uint64_t a_u64Id);

// A ready-made reply with zero ids and no final LF.
std::string SimReadyReply(const char *a_pszStatus);

// Empty when the header is in the fixed form, its bytes value is the
// text's length and its reply value zero; else the problem.
std::string SimCheckTaskHeader(std::string_view a_svTask, uint64_t &a_u64Id);

// The text of the first <name> after the header: a CDATA section's content,
// else up to the next '<'. Empty without one.
std::string SimTaskValue(std::string_view a_svTask, const char *a_pszName);

// Empty when the two agree byte for byte; else where they part.
std::string SimCompareLayout(std::string_view a_svTask, const std::string &a_szExpected);

// Copies the reply into the library's buffer of a_sizetMax + 1 bytes, cut
// to a_sizetMax, where it stays valid until the next call.
const char *SimReplyCopy(char *a_pchReply, size_t a_sizetMax, const std::string &a_szText);

bool SimHasControl(const std::string &a_sz);

bool SimDigits(std::string_view a_sv);
uint64_t SimDigitsValue(std::string_view a_sv);
