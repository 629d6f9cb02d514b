// Shared types of the services library: the status every call returns, the
// log levels and debug bits, and the memory flags that double as log levels.
#pragma once

#include <cstddef>
#include <cstdint>

enum EOSSTS : int32_t {
    OS_STS_SUCCESS = 0,
    OS_STS_FAIL = 1,
    OS_STS_NOMEMORY = 2,      // out of memory or buffer too small
    OS_STS_BADARG = 3,        // bad argument or object not opened
    OS_STS_BUSY = 4,
    OS_STS_TIMEOUT = 5,
    OS_STS_NOMORE = 6,
    OS_STS_DISCONNECTED = 7,
    OS_STS_CANCELLED = 8,
    OS_STS_LOCKED = 9,
    OS_STS_UNLOCKED = 10,
    OS_STS_RETRY = 12,
    OS_STS_PROCESSDIED = 13,
    OS_STS_NOTFOUND = 14,     // also a ring buffer empty or full
    OS_STS_NOTSUPPORTED = 16,
    OS_STS_UPDATE = 17,       // success with changed data
    OS_STS_LOADFAILED = 18,
    OS_STS_FILENOTFOUND = 257,
    OS_STS_ACCESSDENIED = 258, // also a library whose signature is not trusted
    OS_STS_CANNOTMAKE = 259,
    OS_STS_SHARINGVIOLATION = 260,
    OS_STS_ALREADYEXISTS = 261,
};

// Log levels; 1, 64 and 128 have their own letters, every other level prints '.'.
enum EOSLOGLEVEL : int32_t {
    OS_LOGLEVEL_ERROR = 1,
    OS_LOGLEVEL_USBIO = 2,
    OS_LOGLEVEL_INFO = 4,
    OS_LOGLEVEL_TASK = 8,
    OS_LOGLEVEL_SPECIAL = 32,
    OS_LOGLEVEL_ASSERT = 64,
    OS_LOGLEVEL_SESSION = 128,
};

// Debug bits of the log's construction and Configure.
enum EOSLOGDEBUG : uint32_t {
    OS_LOGDEBUG_OPTION2 = 0x2,
    OS_LOGDEBUG_FLUSH = 0x4,
    OS_LOGDEBUG_TASKONLY = 0x10,
    OS_LOGDEBUG_ZEROHEADER = 0x20,
    OS_LOGDEBUG_MEMONLY = 0x40,
    OS_LOGDEBUG_OPTION100 = 0x100,
    OS_LOGDEBUG_HEAPCHECK = 0x200,
    OS_LOGDEBUG_SPECIAL = 0x400,
    OS_LOGDEBUG_ERRORSONLY = 0x800,
    OS_LOGDEBUG_NETTRACE = 0x2000,
    OS_LOGDEBUG_USBTRACE = 0x4000,
    OS_LOGDEBUG_REGTRACE = 0x8000,
};

// Kind of memory asked of the memory manager; the low bits are also the
// level of its trace lines (low 16 bits on allocation, low 12 on free).
enum EOSLOGFLAG : uint32_t {
    OS_LOGFLAG_NORMAL = 0x100,
    OS_LOGFLAG_MOVEABLE = 0x200,
    OS_LOGFLAG_VIRTUAL = 0x1100,
    OS_LOGFLAG_DSM = 0x8000,
    OS_LOGFLAG_MOVEABLE2 = 0x10000,
};

// The 16-byte time record in SYSTEMTIME field order.
struct OsTimeRecord {
    uint16_t u16Year;
    uint16_t u16Month;
    uint16_t u16DayOfWeek;
    uint16_t u16Day;
    uint16_t u16Hour;
    uint16_t u16Minute;
    uint16_t u16Second;
    uint16_t u16Milliseconds;
};
static_assert(sizeof(OsTimeRecord) == 16, "OsTimeRecord is 16 bytes");

// The usual 16-byte GUID record.
struct OsGuid {
    uint32_t u32Data1;
    uint16_t u16Data2;
    uint16_t u16Data3;
    uint8_t au8Data4[8];
};
static_assert(sizeof(OsGuid) == 16, "OsGuid is 16 bytes");
