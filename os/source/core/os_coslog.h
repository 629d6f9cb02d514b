// The process-wide log. Every component writes through COsLog::Message,
// reached through g_poslog, which is null before the services start and
// after they stop; OS_LOG and OS_LOG_DEBUG keep that test in one place.
//
// Each line is appended to the log file by open, write and close, so the file
// is complete at any moment; the first line of a file is preceded by a run
// header. A line is dropped, not queued, while logging is off, while the same
// thread is already inside the log, or when 64 live threads own every slot.
// Nothing done while a line is written allocates through the memory manager
// or takes another library lock, so any caller may log under its own lock.
#pragma once

#include <cstddef>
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
    // A null or empty path keeps the current one (with none, logging stays
    // off); a null filter keeps the current words; a null log number
    // pointer keeps the current byte.
    void Configure(const char *a_szLogFile, uint32_t a_u32Flags, const char *a_szFilter, uint8_t *a_pu8LogNumber);

    uint8_t IsNetTrace();
    uint8_t IsUsbTrace();
    void SetUsbTrace(uint8_t a_blUsbTrace);
    uint8_t IsSpecial();
    uint32_t IsFlag100();
    uint32_t IsFlag2();
    uint32_t IsFlush();

    // Bytes of a buffer that trace code dumps (DebugDisplayLength).
    int32_t GetDisplayLength();

    // The byte printed after "S"; 1 when there is no log number pointer.
    uint8_t GetLogNumber();
    void SetLogNumber(uint8_t a_u8LogNumber);
    // 0 for the default 9, 1 for 0, else the byte.
    uint8_t GetLogNumberIfSet();

    // The log file path; empty when there is none or it does not fit.
    void GetFileName(char *a_szFileName, size_t a_sizetFileName);
    // As GetFileName, but OS_STS_BADARG when the buffer cannot hold the path.
    EOSSTS CopyFileName(char *a_szFileName, size_t a_sizetFileName);

    // Forces the log file to disk.
    void Flush();
    void SetAssertLevel(int32_t a_lAssertLevel);
    // Returns the previous value.
    uint32_t SetNoLogging(uint32_t a_u32NoLogging);

    // The process memory counters as one level-4 line, when debugging.
    void MemoryInfo();

private:
    COsLogImpl *m_poslogimpl;
};

extern COsLog *g_poslog;

// The calling thread's stack size in bytes.
uint64_t OsLogGetStackSize();

// "ZVS_ASSERT" (default 3), read once into a process-wide cache.
int32_t OsLogAssertInit();

// Forgets the process-wide cache and frees the shared line buffer; called
// when the services stop, after the last log is gone.
void OsLogTerminateStatic();

// The log's own bounded printf and formatted append, with the results of
// SStrPrintf and SStrCatf. Their failures go to standard error, since the
// log cannot log its own failures.
int LogSStrPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int LogSStrCatf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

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
