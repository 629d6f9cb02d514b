// The process-wide log. Every component writes through COsLog::Message,
// reached through g_poslog, which is null before the services start and
// after they stop; OS_LOG and OS_LOG_DEBUG keep that test in one place.
#pragma once

#include <cstdint>

#include "os_cosstring.h"
#include "os_types.h"

class COsLogImpl;

class COsLog {
public:
    COsLog(const char *a_szUniqueName, const char *a_szLogFile, uint32_t a_u32Flags, const char *a_szFilter);
    ~COsLog();
    COsLog(const COsLog &) = delete;
    COsLog &operator=(const COsLog &) = delete;

    void Message(const char *a_szFile, int a_lLine, int32_t a_lLevel, const char *a_szFormat, ...)
        OS_PRINTF_FORMAT(5, 6);
    uint32_t IsDebug();
    uint32_t SetDebug(uint32_t a_u32Debug);
    void Configure(const char *a_szLogFile, uint32_t a_u32Flags, const char *a_szFilter, uint8_t *a_pu8LogNumber);

private:
    COsLogImpl *m_poslogimpl;
};

extern COsLog *g_poslog;

// A line in the caller's name, when there is a log.
#define OS_LOG(a_lLevel, ...)                                                   \
    do {                                                                        \
        if (g_poslog != nullptr) {                                              \
            g_poslog->Message(__FILE__, __LINE__, (a_lLevel), __VA_ARGS__);     \
        }                                                                       \
    } while (0)

// A trace line, written only while debugging is on.
#define OS_LOG_DEBUG(a_lLevel, ...)                                             \
    do {                                                                        \
        if (g_poslog != nullptr && g_poslog->IsDebug() != 0) {                  \
            g_poslog->Message(__FILE__, __LINE__, (a_lLevel), __VA_ARGS__);     \
        }                                                                       \
    } while (0)

// A line that names another place, such as a memory call's caller.
#define OS_LOG_AT(a_szFile, a_lLine, a_lLevel, ...)                             \
    do {                                                                        \
        if (g_poslog != nullptr) {                                              \
            g_poslog->Message((a_szFile), (a_lLine), (a_lLevel), __VA_ARGS__);  \
        }                                                                       \
    } while (0)
