/*
 * Converts between the realtime clock, time records, seconds since the epoch and fixed-width digit
 * text; gets network time by running a time client and adding its reported offset to the local
 * clock; and runs periodic timers on a thread. Records are filled from a struct tm made by
 * localtime_r or gmtime_r, with milliseconds and microseconds cut from the clock's nanoseconds.
 * Going the other way, records pass back through struct tm and timegm, so comparing or converting
 * them treats them as UTC. OsTimeNetwork checks the server name, spawns the client with its output
 * sent to a file in the log folder, reads that file back and parses its last line. A COsTime owns
 * a COsTimeImpl and its thread; Start stores the interval, callback and argument before the
 * thread's OsTimerProcStart reads them back through the thread's data pointer.
 */
#include "os_costime.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <new>
#include <sched.h>
#include <string_view>

#include "createprocess.h"
#include "fileops.h"
#include "os_coscfg.h"
#include "os_coscfgregistry.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "registry.h"

namespace {

// Buffer sizes for the formatters: 4+2+2+2+2+2+3 = 17 digits plus a terminator is 18, and 3 more
// microsecond digits make 21.
constexpr int32_t L_TIMESIZE17 = 18;
constexpr int32_t L_TIMESIZE20 = 21;
// Text lengths OsTimeParse accepts, taken from the field table: "YYYY/MM/DD hh:mm:ss" is 19
// characters, and adding ".mmm" makes 23.
constexpr size_t SIZET_PARSESHORT = 19;
constexpr size_t SIZET_PARSELONG = 23;

// struct tm counts years from 1900 and months from 0, so tm_year 1 and tm_mon 0 become year 1901
// and month 1; seconds are copied as given.
void RecordFromTm(const struct tm *a_ptm, uint16_t a_u16Milliseconds, OsTimeRecord *a_ptimerecord)
{
    a_ptimerecord->u16Year = static_cast<uint16_t>(a_ptm->tm_year + 1900);
    a_ptimerecord->u16Month = static_cast<uint16_t>(a_ptm->tm_mon + 1);
    a_ptimerecord->u16DayOfWeek = static_cast<uint16_t>(a_ptm->tm_wday);
    a_ptimerecord->u16Day = static_cast<uint16_t>(a_ptm->tm_mday);
    a_ptimerecord->u16Hour = static_cast<uint16_t>(a_ptm->tm_hour);
    a_ptimerecord->u16Minute = static_cast<uint16_t>(a_ptm->tm_min);
    a_ptimerecord->u16Second = static_cast<uint16_t>(a_ptm->tm_sec);
    a_ptimerecord->u16Milliseconds = a_u16Milliseconds;
}

// The reverse of RecordFromTm; milliseconds and day of week are dropped, and the zeroed tm leaves
// tm_isdst 0. Only timegm reads the result here, and it works out the weekday and day of year
// itself.
struct tm TmFromRecord(const OsTimeRecord *a_ptimerecord)
{
    struct tm tmRecord = {};
    tmRecord.tm_year = a_ptimerecord->u16Year - 1900;
    tmRecord.tm_mon = a_ptimerecord->u16Month - 1;
    tmRecord.tm_mday = a_ptimerecord->u16Day;
    tmRecord.tm_hour = a_ptimerecord->u16Hour;
    tmRecord.tm_min = a_ptimerecord->u16Minute;
    tmRecord.tm_sec = a_ptimerecord->u16Second;
    return tmRecord;
}

// The current time split the way a Windows file time is: whole seconds,
// milliseconds, and the microseconds within the millisecond.
struct timespec Now()
{
    struct timespec timespecNow = {};
    // Wall-clock time, the same clock OsTimeSeconds falls back to, so a record and a seconds value
    // read together agree on the second.
    clock_gettime(CLOCK_REALTIME, &timespecNow);
    return timespecNow;
}

uint16_t MillisecondsOf(const struct timespec *a_ptimespec)
{
    // For example, tv_nsec 123456789 gives 123 ms.
    return static_cast<uint16_t>(a_ptimespec->tv_nsec / 1000000);
}

uint64_t MicrosecondsOf(const struct timespec *a_ptimespec)
{
    // For the same tv_nsec 123456789, 123456 % 1000 gives 456 µs within the millisecond.
    return static_cast<uint64_t>((a_ptimespec->tv_nsec / 1000) % 1000);
}

// Leaves the buffer zeroed and answers whether it can hold a_lNeeded.
bool PrepareTimeBuffer(char *a_szTime, int32_t a_lTimeSize, int32_t a_lNeeded, const char *a_szTooSmall)
{
    // Null is checked before the memset. The whole given size is zeroed even when it is too small,
    // so a caller that ignores the failure still holds an empty string. a_szTooSmall is a format
    // that receives the size through %d.
    if (a_szTime == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTime is null...");
        return false;
    }
    if (a_lTimeSize > 0) {
        memset(a_szTime, 0, static_cast<size_t>(a_lTimeSize));
    }
    if (a_lTimeSize < a_lNeeded) {
        OS_LOG(OS_LOGLEVEL_ASSERT, a_szTooSmall, a_lTimeSize);
        return false;
    }
    return true;
}

// The decimal number of a_sizetDigits characters at a_szTime.
uint16_t ParseField(const char *a_szTime, size_t a_sizetDigits)
{
    // Callers pass at most 4 digits, so the 8 zeroed bytes always end in a terminator. strtol
    // stops at the first non-digit, so "12:" with 2 digits gives 12.
    char szField[8] = {};
    memcpy(szField, a_szTime, a_sizetDigits);
    return static_cast<uint16_t>(strtol(szField, nullptr, 10));
}

} // namespace

// A_s64Time 0 means "now" and takes milliseconds and microseconds from the clock. Any other value
// is converted as whole seconds, so its milliseconds and microseconds come out 0. The epoch itself
// therefore cannot be asked for.
EOSSTS OsTimeLocal(OsTimeRecord *a_ptimerecord, int64_t a_s64Time, uint64_t *a_pu64Microseconds)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    struct tm tmLocal;
    if (a_s64Time != 0) {
        time_t timeGiven = static_cast<time_t>(a_s64Time);
        if (localtime_r(&timeGiven, &tmLocal) == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "localtime failed...");
            return OS_STS_FAIL;
        }
        RecordFromTm(&tmLocal, 0, a_ptimerecord);
        if (a_pu64Microseconds != nullptr) {
            *a_pu64Microseconds = 0;
        }
        return OS_STS_SUCCESS;
    }
    struct timespec timespecNow = Now();
    localtime_r(&timespecNow.tv_sec, &tmLocal);
    RecordFromTm(&tmLocal, MillisecondsOf(&timespecNow), a_ptimerecord);
    if (a_pu64Microseconds != nullptr) {
        *a_pu64Microseconds = MicrosecondsOf(&timespecNow);
    }
    return OS_STS_SUCCESS;
}

// Like OsTimeLocal's "now" path but in UTC, with no way to pass a given time.
EOSSTS OsTimeSystem(OsTimeRecord *a_ptimerecord, uint64_t *a_pu64Microseconds)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    struct timespec timespecNow = Now();
    struct tm tmUtc;
    gmtime_r(&timespecNow.tv_sec, &tmUtc);
    RecordFromTm(&tmUtc, MillisecondsOf(&timespecNow), a_ptimerecord);
    if (a_pu64Microseconds != nullptr) {
        *a_pu64Microseconds = MicrosecondsOf(&timespecNow);
    }
    return OS_STS_SUCCESS;
}

// The buffer is checked before the record, so a too-small buffer returns OS_STS_FAIL even when the
// record is null, while a null record with a good buffer returns OS_STS_BADARG and leaves the
// buffer zeroed.
EOSSTS OsTimeFormat(const OsTimeRecord *a_ptimerecord, char *a_szTime, int32_t a_lTimeSize)
{
    if (!PrepareTimeBuffer(a_szTime, a_lTimeSize, L_TIMESIZE17, "a_lTimeSize must be at least 18...%d")) {
        return OS_STS_FAIL;
    }
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    // %.4d pads with zeros to at least 4 digits, so 1999-1-2 3:04:05.006 becomes
    // "19990102030405006". A field too large for its width widens the text, and snprintf cuts it
    // at the buffer size.
    snprintf(a_szTime, static_cast<size_t>(a_lTimeSize), "%.4d%.2d%.2d%.2d%.2d%.2d%.3d", a_ptimerecord->u16Year,
             a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
             a_ptimerecord->u16Second, a_ptimerecord->u16Milliseconds);
    return OS_STS_SUCCESS;
}

// Same as OsTimeFormat with the microseconds appended as three more digits, so 7 µs adds "007".
EOSSTS OsTimeFormatUs(const OsTimeRecord *a_ptimerecord, uint64_t a_u64Microseconds, char *a_szTime,
                      int32_t a_lTimeSize)
{
    if (!PrepareTimeBuffer(a_szTime, a_lTimeSize, L_TIMESIZE20, "a_lTimeSize must be at least 21...%d")) {
        return OS_STS_FAIL;
    }
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    // The microseconds are cast to int for %03d; the value from OsTimeLocal or OsTimeSystem is
    // always below 1000.
    snprintf(a_szTime, static_cast<size_t>(a_lTimeSize), "%.4d%.2d%.2d%.2d%.2d%.2d%.3d%03d",
             a_ptimerecord->u16Year, a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour,
             a_ptimerecord->u16Minute, a_ptimerecord->u16Second, a_ptimerecord->u16Milliseconds,
             static_cast<int>(a_u64Microseconds));
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeParse(const char *a_szTime, OsTimeRecord *a_ptimerecord)
{
    if (a_szTime == nullptr || a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTime or a_ptimerecord are null...");
        return OS_STS_FAIL;
    }
    *a_ptimerecord = {};
    size_t sizetTime = strlen(a_szTime);
    if (sizetTime != SIZET_PARSESHORT && sizetTime != SIZET_PARSELONG) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_lTimeSize not proper length...<%s> %ld", a_szTime, static_cast<long>(sizetTime));
        return OS_STS_FAIL;
    }
    // Each field, then the separator that must follow it.
    struct Field {
        uint16_t *pu16Value;
        size_t sizetAt;
        size_t sizetDigits;
        char chAfter;
    };
    // Offsets come from the separators: year at 0, '/', month at 5, '/', day at 8, ' ', hour at
    // 11, ':', minute at 14, ':', second at 17, '.', milliseconds at 20.
    const Field afield[] = {
        {&a_ptimerecord->u16Year, 0, 4, '/'},      {&a_ptimerecord->u16Month, 5, 2, '/'},
        {&a_ptimerecord->u16Day, 8, 2, ' '},       {&a_ptimerecord->u16Hour, 11, 2, ':'},
        {&a_ptimerecord->u16Minute, 14, 2, ':'},   {&a_ptimerecord->u16Second, 17, 2, '.'},
        {&a_ptimerecord->u16Milliseconds, 20, 3, '\0'},
    };
    for (const Field &field : afield) {
        // In the 19-character form the millisecond field starts at 20, past the end, so parsing
        // stops after the seconds.
        if (field.sizetAt >= sizetTime) {
            break;
        }
        *field.pu16Value = ParseField(a_szTime + field.sizetAt, field.sizetDigits);
        size_t sizetSeparator = field.sizetAt + field.sizetDigits;
        // A separator position at or past the end is not checked, so the '.' after the seconds in
        // the short form and the final '\0' entry are never tested.
        if (sizetSeparator < sizetTime && a_szTime[sizetSeparator] != field.chAfter) {
            OS_LOG(OS_LOGLEVEL_ERROR, "a_lTimeSize not format...<%s>", a_szTime);
            return OS_STS_FAIL;
        }
    }
    return OS_STS_SUCCESS;
}

// Null means the realtime clock. Atomic, so one thread can set the source while another reads
// seconds.
static std::atomic<OsTimeSecondsSource> s_pfnSecondsSource{nullptr};

// Passing nullptr returns OsTimeSeconds to the realtime clock.
void OsTimeSetSecondsSource(OsTimeSecondsSource a_pfnSource)
{
    s_pfnSecondsSource.store(a_pfnSource);
}

// OsTimeNetwork builds on this value, so a source set here also shifts the network time it
// reports.
int64_t OsTimeSeconds()
{
    OsTimeSecondsSource pfnSource = s_pfnSecondsSource.load();
    if (pfnSource != nullptr) {
        return pfnSource();
    }
    // The clock of the time records: time() reads a coarser one, up to a
    // tick behind at the turn of a second.
    return static_cast<int64_t>(Now().tv_sec);
}

// The file and line arguments are unnamed and unused. The return value is the requested time, not
// the time actually slept.
int32_t OsSleep(int32_t a_lMilliseconds, const char *, int)
{
    if (a_lMilliseconds < 0) {
        return a_lMilliseconds;
    }
    if (a_lMilliseconds == 0) {
        // A zero request gives up the processor once instead of sleeping.
        sched_yield();
        return a_lMilliseconds;
    }
    // For example, 1500 ms becomes {1 s, 500000000 ns}.
    struct timespec timespecLeft = {a_lMilliseconds / 1000, static_cast<long>(a_lMilliseconds % 1000) * 1000000};
    // nanosleep writes the time still left into timespecLeft when a signal interrupts it, so each
    // retry sleeps only the remainder. Errors other than EINTR end the loop.
    while (nanosleep(&timespecLeft, &timespecLeft) != 0 && errno == EINTR) {
    }
    return a_lMilliseconds;
}

// Returns record1 minus record2 in milliseconds, so a positive value means the first is later. A
// null argument returns -1.
int64_t OsTimeCompare(const OsTimeRecord *a_ptimerecord1, const OsTimeRecord *a_ptimerecord2)
{
    if (a_ptimerecord1 == nullptr || a_ptimerecord2 == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "argument is null...");
        return -1;
    }
    const OsTimeRecord &tr1 = *a_ptimerecord1;
    const OsTimeRecord &tr2 = *a_ptimerecord2;
    int64_t s64Milliseconds = static_cast<int64_t>(tr1.u16Milliseconds) - tr2.u16Milliseconds;
    // Same day: fields are subtracted directly, without timegm. For 10:00:00.500 against
    // 09:59:59.900, 3600 - 3540 - 59 = 1 s, and 1000 + (500 - 900) = 600 ms.
    if (tr1.u16Year == tr2.u16Year && tr1.u16Month == tr2.u16Month && tr1.u16Day == tr2.u16Day) {
        int64_t s64Seconds = (static_cast<int64_t>(tr1.u16Hour) - tr2.u16Hour) * 3600 +
                             (static_cast<int64_t>(tr1.u16Minute) - tr2.u16Minute) * 60 +
                             (static_cast<int64_t>(tr1.u16Second) - tr2.u16Second);
        return s64Seconds * 1000 + s64Milliseconds;
    }
    struct tm tm1 = TmFromRecord(&tr1);
    struct tm tm2 = TmFromRecord(&tr2);
    // Different days go through timegm, which reads both as UTC and normalises out-of-range
    // fields.
    int64_t s64Seconds = static_cast<int64_t>(timegm(&tm1)) - static_cast<int64_t>(timegm(&tm2));
    return s64Seconds * 1000 + s64Milliseconds;
}

EOSSTS OsTimeToTimet(const OsTimeRecord *a_ptimerecord, int64_t *a_ps64Time)
{
    if (a_ptimerecord == nullptr || a_ps64Time == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord or a_ptimet are NULL...");
        return OS_STS_BADARG;
    }
    struct tm tmRecord = TmFromRecord(a_ptimerecord);
    // timegm returns -1 both on error and for one second before the epoch, so errno is cleared
    // first and only an errno it sets counts as failure.
    errno = 0;
    time_t timeRecord = timegm(&tmRecord);
    if (timeRecord == static_cast<time_t>(-1) && errno != 0) {
        return OS_STS_FAIL;
    }
    *a_ps64Time = static_cast<int64_t>(timeRecord);
    return OS_STS_SUCCESS;
}

// Converts as UTC; milliseconds and day of week come from gmtime_r and RecordFromTm, with
// milliseconds always 0.
EOSSTS OsTimeFromTimet(int64_t a_s64Time, OsTimeRecord *a_ptimerecord)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    time_t timeGiven = static_cast<time_t>(a_s64Time);
    struct tm tmUtc;
    if (gmtime_r(&timeGiven, &tmUtc) == nullptr) {
        return OS_STS_FAIL;
    }
    RecordFromTm(&tmUtc, 0, a_ptimerecord);
    return OS_STS_SUCCESS;
}

namespace {

// The system's one-shot SNTP client stands where the Windows time service's
// command-line tool stood; it prints one line per query:
// "date time (zone) <offset> +/- <distance> host [address] s<stratum> <leap>".
constexpr const char *kTimeClient = "ntpdig";
constexpr const char *kTimeOutputName = "gnt.txt";
// 128 characters of server name plus a terminator.
constexpr size_t kServerSize = 129;
// The usual DNS limits: 253 characters for a whole name and 63 for one label.
constexpr size_t kHostNameMax = 253;
constexpr size_t kLabelMax = 63;
// Only this many bytes of the client's output are read; the extra byte in szText holds the
// terminator.
constexpr size_t kOutputRead = 256;
// At most 10 digits of whole seconds, which keeps the value accumulated by ParseOffset far inside
// int64_t.
constexpr size_t kOffsetDigitsMax = 10;
// The client gives up on one address after 5 s; a server name may resolve
// to several, tried one after another.
constexpr int64_t kTimeClientLimitMs = 60000;

// Buffers for one query, kept in a single block on the caller's stack. szCommand is only a
// readable copy of the command line for log messages; the client is started from a separate
// argument array.
struct TimeQuery {
    char szProgram[OS_FILE_PATHSIZE];
    char szCommand[OS_FILE_PATHSIZE + kServerSize + 16];
    char szOutput[OS_FILE_PATHSIZE];
    char szText[kOutputRead + 1];
};

// The configured server, read from the registry value "NtpServer" (128
// characters, cut at its first ',').
bool NtpServerFromRegistry(char *a_szServer, size_t a_sizetServer)
{
    OsPlatRegKey *posplatregkey = nullptr;
    if (OsCfgRegistryOpenKey(OS_CFGREGISTRY_LOCALMACHINE, "SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters",
                             &posplatregkey) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RegOpenKeyExW failed...");
        return false;
    }
    // One byte less than the buffer, so the terminator written at u32Data still fits.
    uint32_t u32Data = static_cast<uint32_t>(a_sizetServer - 1);
    EOSSTS eossts =
        OsPlatRegQueryValue(posplatregkey, "NtpServer", nullptr, reinterpret_cast<uint8_t *>(a_szServer), &u32Data);
    OsPlatRegCloseKey(posplatregkey);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RegQueryValueExW failed...");
        return false;
    }
    // Terminates at the length the query left in u32Data, then cuts at the first ',', so
    // "server1,flags" becomes "server1".
    a_szServer[u32Data] = '\0';
    a_szServer[strcspn(a_szServer, ",")] = '\0';
    return true;
}

bool IsHostNameCharacter(char a_ch)
{
    return (a_ch >= 'a' && a_ch <= 'z') || (a_ch >= 'A' && a_ch <= 'Z') || (a_ch >= '0' && a_ch <= '9') ||
           a_ch == '-';
}

// A host name or dotted address: labels of letters, digits and '-' (never
// first or last), joined by dots. Nothing else reaches the client, so a
// name cannot pass for an option or carry a second argument.
bool IsHostName(const char *a_szName)
{
    // strnlen stops at 254, so a longer string is rejected without being scanned to its end.
    size_t sizetName = strnlen(a_szName, kHostNameMax + 1);
    if (sizetName == 0 || sizetName > kHostNameMax) {
        return false;
    }
    size_t sizetLabel = 0;
    for (size_t sizetAt = 0; sizetAt < sizetName; ++sizetAt) {
        char ch = a_szName[sizetAt];
        if (ch == '.') {
            // A dot may not start the name, follow another dot, or come right after a '-'.
            if (sizetLabel == 0 || a_szName[sizetAt - 1] == '-') {
                return false;
            }
            sizetLabel = 0;
            continue;
        }
        // Short-circuit order means a label is counted only after its character passes, and a 64th
        // character fails the name.
        if (!IsHostNameCharacter(ch) || (ch == '-' && sizetLabel == 0) || ++sizetLabel > kLabelMax) {
            return false;
        }
    }
    // Rejects a trailing dot (empty last label) and a trailing '-'. "a-b.c" passes; "-a", "a..b"
    // and "a." fail.
    return sizetLabel != 0 && a_szName[sizetName - 1] != '-';
}

// The client's output file: "gnt.txt" in the configuration's log folder.
// Without one there is no place for it: a program may run from any folder,
// so the current one is never taken.
bool TimeOutputFile(char *a_szPath, size_t a_sizetPath)
{
    // The configured text is read directly; an empty folder ends the query before anything is
    // spawned.
    const char *pszFolder = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
    if (pszFolder[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "No log folder for the time query's output, no network time...");
        return false;
    }
    // SStrCpy failing returns nonzero and PathAppend failing returns zero; either means the path
    // does not fit.
    if (SStrCpy(a_szPath, a_sizetPath, pszFolder) != 0 || PathAppend(a_szPath, a_sizetPath, kTimeOutputName) == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Log folder too long for the time query's output...<%s>", pszFolder);
        return false;
    }
    return true;
}

// Runs the client for the server with its output in the output file, and
// reads the first bytes of that output back.
bool RunTimeClient(const char *a_szServer, TimeQuery *a_ptimequery)
{
    // Resolves the client to a full path in szProgram, and fails here when it cannot be found.
    EOSSTS eossts = OsPlatSpawnFind(kTimeClient, a_ptimequery->szProgram, sizeof(a_ptimequery->szProgram));
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s is not installed, no network time...%d", kTimeClient, static_cast<int>(eossts));
        return false;
    }
    SStrPrintf(a_ptimequery->szCommand, sizeof(a_ptimequery->szCommand), "%s -p 1 %s", a_ptimequery->szProgram,
               a_szServer);
    if (!TimeOutputFile(a_ptimequery->szOutput, sizeof(a_ptimequery->szOutput))) {
        return false;
    }
    // Any output left from an earlier query is removed first, so a stale file cannot be read back
    // as this query's result. A file that stays after the delete ends the query.
    if (OsPlatPathExists(a_ptimequery->szOutput)) {
        OsFileDelete(a_ptimequery->szOutput, OS_FILETYPE_FILE, 0, 0);
        if (OsPlatPathExists(a_ptimequery->szOutput)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Couldn't remove file");
            return false;
        }
    }
    // The server goes to the client as a single argument, with no shell in between.
    const char *const apszArgv[] = {kTimeClient, "-p", "1", a_szServer, nullptr};
    int32_t lExitCode = 0;
    // The client's output goes to szOutput; a run longer than kTimeClientLimitMs is reported as a
    // timeout.
    eossts = OsPlatSpawnRun(a_ptimequery->szProgram, apszArgv, a_ptimequery->szOutput, kTimeClientLimitMs,
                            &lExitCode);
    switch (eossts) {
    case OS_STS_SUCCESS:
        break;
    case OS_STS_CANNOTMAKE:
        OS_LOG(OS_LOGLEVEL_ERROR, "Couldn't create file");
        return false;
    case OS_STS_TIMEOUT:
        OS_LOG(OS_LOGLEVEL_ERROR, "Time query did not end in %d ms and was killed...<%s>",
               static_cast<int>(kTimeClientLimitMs), a_ptimequery->szCommand);
        return false;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "Time failed to start...%d <%s>", static_cast<int>(eossts),
               a_ptimequery->szCommand);
        return false;
    }
    // A client that ran but exited nonzero is a failure even if it wrote output.
    if (lExitCode != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Time failed...<%s>", a_ptimequery->szCommand);
        return false;
    }
    return true;
}

bool ReadTimeOutput(TimeQuery *a_ptimequery)
{
    COsFile osfile;
    uint32_t u32Read = 0;
    // One Read of at most kOutputRead bytes; the rest of a longer report is never seen.
    bool blRead = osfile.Open(a_ptimequery->szOutput, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ,
                              OS_FILESHARE_READWRITE) == OS_STS_SUCCESS &&
                  osfile.Read(a_ptimequery->szText, kOutputRead, &u32Read) == OS_STS_SUCCESS;
    osfile.Close();
    // The file is closed and deleted whether or not the read worked.
    OsFileDelete(a_ptimequery->szOutput, OS_FILETYPE_FILE, 0, 0);
    if (!blRead) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Couldn't read file for <%s>", a_ptimequery->szCommand);
        return false;
    }
    // u32Read is at most kOutputRead, so this index stays inside szText.
    a_ptimequery->szText[u32Read] = '\0';
    return true;
}

bool IsDigit(char a_ch)
{
    return a_ch >= '0' && a_ch <= '9';
}

// The offset in whole seconds, read back from the end of the report's last
// line (trailing blanks, tabs and line ends skipped): the offset field ends
// where " +/- " begins; its fraction is cut at the '.', and the digits
// before it, up to a '-', '+' or blank, are the seconds, negative after '-'.
bool ParseOffset(const char *a_szText, int64_t *a_ps64Seconds)
{
    std::string_view svText(a_szText);
    // Empty or all-blank output fails.
    size_t sizetEnd = svText.find_last_not_of(" \t\r\n");
    if (sizetEnd == std::string_view::npos) {
        return false;
    }
    size_t sizetLine = svText.find_last_of('\n', sizetEnd);
    // With no newline before the end, the last line starts at 0.
    sizetLine = sizetLine == std::string_view::npos ? 0 : sizetLine + 1;
    std::string_view svLine = svText.substr(sizetLine, sizetEnd + 1 - sizetLine);
    size_t sizetAt = svLine.find(" +/- ");
    if (sizetAt == std::string_view::npos) {
        return false;
    }
    // Steps back over the fraction's digits; for "-12.345678 +/- 0.020" it stops just after the
    // '.'.
    while (sizetAt > 0 && IsDigit(svLine[sizetAt - 1])) {
        --sizetAt;
    }
    // The offset must have a fraction, so "12 +/-" fails.
    if (sizetAt == 0 || svLine[sizetAt - 1] != '.') {
        return false;
    }
    size_t sizetDigitsEnd = --sizetAt;
    while (sizetAt > 0 && IsDigit(svLine[sizetAt - 1])) {
        --sizetAt;
    }
    size_t sizetDigits = sizetDigitsEnd - sizetAt;
    // A field that starts the line is taken as preceded by a blank.
    char chBefore = sizetAt > 0 ? svLine[sizetAt - 1] : ' ';
    if (sizetDigits == 0 || sizetDigits > kOffsetDigitsMax ||
        (chBefore != '-' && chBefore != '+' && chBefore != ' ')) {
        return false;
    }
    int64_t s64Seconds = 0;
    // The fraction is dropped, so "-12.3456" gives -12 and "+0.9" gives 0.
    for (size_t sizetDigit = sizetAt; sizetDigit < sizetDigitsEnd; ++sizetDigit) {
        s64Seconds = s64Seconds * 10 + (svLine[sizetDigit] - '0');
    }
    *a_ps64Seconds = chBefore == '-' ? -s64Seconds : s64Seconds;
    return true;
}

} // namespace

EOSSTS OsTimeNetwork(OsTimeRecord *a_ptimerecord, const char *a_szServer)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    *a_ptimerecord = {};
    char szConfigured[kServerSize];
    if (a_szServer == nullptr && !NtpServerFromRegistry(szConfigured, sizeof(szConfigured))) {
        return OS_STS_FAIL;
    }
    const char *pszServer = a_szServer != nullptr ? a_szServer : szConfigured;
    // Both a passed name and the configured name are checked before anything is run.
    if (!IsHostName(pszServer)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "time server is not a host name...<%.*s>", static_cast<int>(kHostNameMax),
               pszServer);
        return OS_STS_FAIL;
    }
    TimeQuery timequery;
    if (!RunTimeClient(pszServer, &timequery) || !ReadTimeOutput(&timequery)) {
        return OS_STS_FAIL;
    }
    int64_t s64Offset = 0;
    if (!ParseOffset(timequery.szText, &s64Offset)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Couldn't read results for <%s>", timequery.szCommand);
        return OS_STS_FAIL;
    }
    // The time is the local clock plus the offset, in whole seconds, converted as UTC with
    // milliseconds 0. A clock of 1000 s and an offset of -12 give 988.
    if (OsTimeFromTimet(OsTimeSeconds() + s64Offset, a_ptimerecord) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Network time: %04d-%02d-%02d %02d:%02d:%02d.%03d", a_ptimerecord->u16Year,
                 a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
                 a_ptimerecord->u16Second, a_ptimerecord->u16Milliseconds);
    return OS_STS_SUCCESS;
}

// The timer's shared state. Start and Clear write the fields from the caller's thread while the
// timer thread reads them, hence the atomics. The thread object is owned and freed by COsTime's
// destructor.
class COsTimeImpl {
public:
    COsThread *m_posthread;
    std::atomic<int32_t> m_lInterval;
    std::atomic<OsTimerCallback> m_oscallbackTimer;
    std::atomic<void *> m_pvArg;

    // Leaves m_posthread alone, so the same thread object can be started again.
    void Clear()
    {
        m_lInterval = 0;
        m_oscallbackTimer = nullptr;
        m_pvArg = nullptr;
    }
};

namespace {

// Calls back every interval until the stop mode, the stop event, a failed
// wait or the callback ends it.
void RunTimer(COsThread *a_posthread, COsTimeImpl *a_postimeimpl)
{
    // WaitForStop's OS_STS_SUCCESS is taken as the stop signal and OS_STS_TIMEOUT as an elapsed
    // interval. The interval is timed from the end of the previous callback, so a 1000 ms interval
    // with a 200 ms callback calls roughly every 1200 ms.
    while (a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        EOSSTS eossts = a_posthread->WaitForStop(a_postimeimpl->m_lInterval.load());
        if (a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN || eossts == OS_STS_SUCCESS) {
            break;
        }
        if (eossts == OS_STS_FAIL) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsTimerProcStart failed...");
            return;
        }
        if (eossts != OS_STS_TIMEOUT) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsTimerProcStart unknown error...%d", static_cast<int>(eossts));
            return;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsTimerProcStart running callback...");
        // A nonzero return from the callback ends the timer, just as a stop does.
        if (a_postimeimpl->m_oscallbackTimer.load()(a_postimeimpl->m_pvArg.load()) != 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsTimerProcStart ended by callback...");
            return;
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsTimerProcStart exiting...");
}

} // namespace

uint32_t OsTimerProcStart(COsThread *a_posthread)
{
    // The thread's data is the COsTime that Start passed in.
    COsTime *postime = a_posthread != nullptr ? static_cast<COsTime *>(a_posthread->GetData()) : nullptr;
    if (postime == nullptr || postime->m_postimeimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_pvArg is NULL...");
        return 0;
    }
    COsTimeImpl *postimeimpl = postime->m_postimeimpl;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsTimerProcStart started...");
    // The thread's own end (Exit) lies outside this handler, so nothing
    // here has to let it pass.
    try {
        RunTimer(a_posthread, postimeimpl);
    } catch (abi::__forced_unwind &) {
        // Thread cancellation unwinds the stack with this exception, and catching it without
        // rethrowing terminates the process.
        throw;
    } catch (...) {
        // Any other exception from the callback ends the timer but not the process.
        OS_LOG(OS_LOGLEVEL_ERROR, "Exception in OsTimerProcStart...");
    }
    // Ending through Exit leaves the thread object idle, so the timer can
    // be started again whichever way it ended.
    postimeimpl->Clear();
    // Runs after Clear, so once the thread has ended GetCallback and GetArgument return null.
    a_posthread->Exit();
    return 0;
}

// Allocations use nothrow. When either one fails, m_postimeimpl stays null and each method reports
// failure.
COsTime::COsTime() : m_postimeimpl(new (std::nothrow) COsTimeImpl())
{
    if (m_postimeimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_postimeimpl),
                 static_cast<int>(sizeof(COsTimeImpl)), "COsTimeImpl");
    m_postimeimpl->m_posthread = new (std::nothrow) COsThread();
    if (m_postimeimpl->m_posthread == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        // Freed here so a half-built block is not left behind; the destructor then sees null and
        // does nothing.
        delete m_postimeimpl;
        m_postimeimpl = nullptr;
    }
}

COsTime::~COsTime()
{
    if (m_postimeimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_postimeimpl));
    // The thread object's end stops the timer's thread and waits for it,
    // so nothing runs on the block once it is freed.
    delete m_postimeimpl->m_posthread;
    // Deleted after the thread object, whose destruction waits for the timer thread.
    delete m_postimeimpl;
}

EOSSTS COsTime::Start(int32_t a_lInterval, OsTimerCallback a_oscallbackTimer, void *a_pvArg)
{
    if (m_postimeimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_postimeimpl is null...");
        return OS_STS_FAIL;
    }
    if (a_lInterval <= 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "we don't timetravel, and we don't do a timer of 0...");
        return OS_STS_FAIL;
    }
    if (a_oscallbackTimer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_oscallbackTimer is null");
        return OS_STS_FAIL;
    }
    // Only an idle thread object may start, so one COsTime runs at most one timer at a time.
    if (m_postimeimpl->m_posthread->GetState() != OS_THREADSTATE_IDLE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "There's already a timer started on this object...");
        return OS_STS_FAIL;
    }
    // Stored before the thread starts because the thread reads them as soon as it runs.
    m_postimeimpl->m_lInterval = a_lInterval;
    m_postimeimpl->m_oscallbackTimer = a_oscallbackTimer;
    m_postimeimpl->m_pvArg = a_pvArg;
    EOSSTS eossts = m_postimeimpl->m_posthread->Start("Timer", OsTimerProcStart, this);
    if (eossts != OS_STS_SUCCESS) {
        // Clears the stored callback so a failed start leaves nothing for GetCallback to return.
        m_postimeimpl->Clear();
    }
    return eossts;
}

EOSSTS COsTime::Stop()
{
    if (m_postimeimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_postimeimpl is null...");
        return OS_STS_FAIL;
    }
    // Only sets the stop mode and returns; it does not wait for the thread. RunTimer then leaves
    // its loop, and OsTimerProcStart clears the state and ends the thread.
    m_postimeimpl->m_posthread->SetStopMode(OS_THREADSTOPMODE_STOP, 1);
    return OS_STS_SUCCESS;
}

OsTimerCallback COsTime::GetCallback()
{
    // Null before Start and after the timer has ended.
    return m_postimeimpl != nullptr ? m_postimeimpl->m_oscallbackTimer.load() : nullptr;
}

void *COsTime::GetArgument()
{
    return m_postimeimpl != nullptr ? m_postimeimpl->m_pvArg.load() : nullptr;
}

int32_t COsTime::IsRunning()
{
    // With no impl block this reports 1, the same as a running timer.
    return m_postimeimpl != nullptr ? m_postimeimpl->m_posthread->IsAlive() : 1;
}
