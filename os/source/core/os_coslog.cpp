#include "os_coslog.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileops.h"
#include "lasterror.h"
#include "module.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfilepath.h"
#include "os_coslogcollector.h"
#include "os_cosresource.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosversion.h"
#include "osidentity.h"
#include "procmem.h"
#include "sysinfo.h"
#include "threadinfo.h"

COsLog *g_poslog = nullptr;

namespace {

constexpr int L_SLOTS = 64;
constexpr size_t SIZET_PATH = 512;
constexpr size_t SIZET_FILTER = 128;
constexpr int L_FILTERWORDS = 32;
constexpr size_t SIZET_UNIQUENAME = 64;
constexpr size_t SIZET_SLOTTEXT = 4096;
constexpr size_t SIZET_LINEBUFFER = 1048576;
constexpr size_t SIZET_FACTLINE = 2048;
constexpr int L_FACTLINES = 4;
constexpr uint8_t U8_LOGNUMBER = 9;
constexpr int32_t L_ASSERTDEFAULT = 3;
constexpr size_t SIZET_TIME17 = 18;
// Room before a line formatted in its slot for the counter, which is only
// known under the line lock: "%.5d" of any 32-bit number fits.
constexpr size_t SIZET_COUNTERROOM = 16;
// Tries, each followed by a yield, at the line lock before sleeping on it.
constexpr int L_LINELOCKTRIES = 64;
constexpr const char *SZ_VERSION = "12.2.0.0";

constexpr int L_APPENDFLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
constexpr int L_OPENFLAGS = L_APPENDFLAGS | O_CREAT;
constexpr mode_t MODE_LOGFILE = 0644;
constexpr mode_t MODE_LOGFOLDER = 0755;
constexpr mode_t MODE_PRIVATEFILE = 0600;
constexpr mode_t MODE_PRIVATEFOLDER = 0700;

// Levels that force the file to disk.
constexpr int32_t L_FLUSHLEVELS = OS_LOGLEVEL_ERROR | 16 | OS_LOGLEVEL_ASSERT;

// Bits that set a switch of their own and leave the debug value.
constexpr uint32_t U32_SWITCHBITS =
    OS_LOGDEBUG_OPTION100 | OS_LOGDEBUG_NETTRACE | OS_LOGDEBUG_USBTRACE | OS_LOGDEBUG_SPECIAL;

// The shorthand filter words and the source base names they stand for.
struct LogShorthand {
    const char *szWord;
    const char *aszNames[3];
};
constexpr LogShorthand ashorthand[] = {
    {"TWAIN", {"twainds", "twaindsm", "twaincap"}},
    {"WIRE", {"os_cosusb", "os_cossocket", nullptr}},
    {"XML", {"os_cosxml", "os_cosjson", nullptr}},
};

// One word guards the one shared line buffer, whichever log writes into it.
uint32_t s_u32LineLock = 0;
std::atomic<char *> s_pszLineBuffer{nullptr};
std::atomic<int32_t> s_lAssertLevel{-1};
// Set while this thread starts a collector client: the calls the start
// makes must not write into the log being configured, and other threads'
// lines must still go on.
thread_local bool t_blSilenced = false;

} // namespace

// A calling thread's own place for the line it writes.
struct OsLogSlot {
    uint32_t u32LastError;
    char szBaseName[SIZET_PATH];
    int32_t lLine;
    OsTimeRecord timerecord;
    uint32_t u32Microseconds;
    char szFolder[SIZET_PATH]; // work area for folder checks and creation
    // The line behind room for its counter, formatted before the line lock
    // is taken; or the header alone when the line does not fit.
    char szText[SIZET_SLOTTEXT];
    std::atomic<uint64_t> u64ThreadId; // 0 = free; searched without a lock
    // Released last by the owner, so whoever takes the slot over from an
    // ended thread sees every write that thread made to it.
    std::atomic<uint8_t> blBusy;
    char chLetter;
    int hFile;
    // The file is forced to disk once the line lock is released.
    bool blSync;
    // A collector that failed a send, freed once the line lock is released.
    COsLogCollector *poslogcollectorDropped;
    // The log's settings as this thread last took them under the line lock,
    // so that it filters and opens the file without the lock; taken again
    // whenever the log's generation moves on. 0 = nothing taken.
    uint64_t u64Generation;
    char szLogFile[SIZET_PATH];
    char szFilterWords[SIZET_FILTER];
    const char *apszFilterWords[L_FILTERWORDS + 1];
    bool blCollector;
};

// The run header's facts, gathered outside every lock and printed by the
// first line of a file.
struct OsLogRunFacts {
    char aszLine[L_FACTLINES][SIZET_FACTLINE];
    int lLines;
    int lUseUsersFolder;
};

class COsLogImpl {
public:
    uint32_t m_u32SlotLock;
    std::atomic<uint32_t> m_u32Debug;
    std::atomic<uint8_t *> m_pu8LogNumber;
    std::atomic<int32_t> m_lAssertLevel;
    std::atomic<uint8_t> m_blReconfigured;
    const char *m_apszFilterWords[L_FILTERWORDS + 1];
    char m_szFilterWords[SIZET_FILTER];
    char m_szLogFile[SIZET_PATH];
    uint32_t m_u32GivenFlags;
    char m_szGivenFilter[SIZET_FILTER];
    std::atomic<uint32_t> m_u32Option100;
    char m_szUniqueName[SIZET_UNIQUENAME];
    std::atomic<uint8_t> m_blNetTrace;
    std::atomic<uint8_t> m_blUsbTrace;
    std::atomic<uint32_t> m_u32Option2;
    std::atomic<uint32_t> m_u32HeaderNeeded;
    int32_t m_lLineCounter;
    std::atomic<uint32_t> m_u32FlushEachLine;
    std::atomic<uint32_t> m_u32LoggingOff;
    std::atomic<uint32_t> m_u32Level32On;
    uint8_t m_blFolderFound;
    std::atomic<uint8_t> m_blErrorsOnly;
    uint32_t m_u32NoLogging; // "ZVS_NOLOGGING" keeps logging off
    OsLogSlot m_aoslogslot[L_SLOTS];
    uint8_t m_u8LogNumber;
    OsLogRunFacts m_oslogrunfacts;
    COsLogCollector *m_poslogcollector; // under the line lock
    // Moves on, under the line lock, whenever the log file path, the filter
    // words or the collector change; from 1.
    std::atomic<uint64_t> m_u64Generation;
};

namespace {

// ---- small helpers ----

// A variable's value through the library's environment lock; empty when
// it is unset or does not fit.
void EnvText(const char *a_szName, char *a_szValue, size_t a_sizetValue)
{
    if (GetEnv(a_szName, nullptr, a_sizetValue, a_szValue, false) != OS_STS_SUCCESS) {
        a_szValue[0] = '\0';
    }
}

int32_t EnvNumber(const char *a_szName, int32_t a_lDefault)
{
    char szValue[32];
    EnvText(a_szName, szValue, sizeof(szValue));
    if (szValue[0] == '\0') {
        return a_lDefault;
    }
    return static_cast<int32_t>(strtol(szValue, nullptr, 0));
}

void ReportToStderr(const char *a_szText)
{
    fputs(a_szText, stderr);
    fflush(stderr);
}

// Bounded copy for the log's own fixed fields: true when it fitted.
bool CopyText(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    size_t sizetSrc = strlen(a_szSrc);
    if (sizetSrc >= a_sizetDst) {
        a_szDst[0] = '\0';
        return false;
    }
    memcpy(a_szDst, a_szSrc, sizetSrc + 1);
    return true;
}

char LevelLetter(int32_t a_lLevel)
{
    switch (a_lLevel) {
    case OS_LOGLEVEL_ERROR:
        return 'E';
    case OS_LOGLEVEL_ASSERT:
        return 'A';
    case OS_LOGLEVEL_SESSION:
        return 'P';
    default:
        return '.';
    }
}

bool IsMemoryLevel(int32_t a_lLevel)
{
    return a_lLevel == 256 || a_lLevel == 4352 || a_lLevel == 33024 || a_lLevel == 33280;
}

// The part behind the last '/' or '\', cut at its last '.', lower-cased.
void BaseNameOf(const char *a_szFile, char *a_szBaseName, size_t a_sizetBaseName)
{
    const char *pszName = a_szFile != nullptr ? a_szFile : "";
    for (const char *psz = pszName; *psz != '\0'; ++psz) {
        if (*psz == '/' || *psz == '\\') {
            pszName = psz + 1;
        }
    }
    size_t sizetName = strnlen(pszName, a_sizetBaseName - 1);
    memcpy(a_szBaseName, pszName, sizetName);
    a_szBaseName[sizetName] = '\0';
    char *pszDot = strrchr(a_szBaseName, '.');
    if (pszDot != nullptr) {
        *pszDot = '\0';
    }
    StrLower(a_szBaseName);
}

bool WriteAll(int a_hFile, const char *a_pchData, size_t a_sizetData)
{
    while (a_sizetData > 0) {
        ssize_t sizetWritten = write(a_hFile, a_pchData, a_sizetData);
        if (sizetWritten < 0 && errno == EINTR) {
            continue;
        }
        if (sizetWritten <= 0) {
            return false;
        }
        a_pchData += sizetWritten;
        a_sizetData -= static_cast<size_t>(sizetWritten);
    }
    return true;
}

// ---- paths ----

// Creates every folder of a_szPath but its last part, with plain system
// calls only. a_szWork holds SIZET_PATH characters.
void MakeFolders(const char *a_szPath, char *a_szWork, mode_t a_mode)
{
    size_t sizetOut = 0;
    for (const char *psz = a_szPath; *psz != '\0' && sizetOut < SIZET_PATH - 1; ++psz) {
        char ch = *psz == '\\' ? '/' : *psz;
        if (ch == '/' && sizetOut > 0 && a_szWork[sizetOut - 1] == '/') {
            continue;
        }
        a_szWork[sizetOut++] = ch;
    }
    a_szWork[sizetOut] = '\0';
    // The leading '/' stays, or every prefix would be relative.
    for (size_t i = 1; i < sizetOut; ++i) {
        if (a_szWork[i] == '/') {
            a_szWork[i] = '\0';
            mkdir(a_szWork, a_mode);
            a_szWork[i] = '/';
        }
    }
}

// True when the folder part of a_szPath exists (no folder part: the current one).
bool FolderExists(const char *a_szPath, char *a_szWork)
{
    if (!CopyText(a_szWork, SIZET_PATH, a_szPath)) {
        return false;
    }
    char *pszSlash = strrchr(a_szWork, '/');
    if (pszSlash == nullptr) {
        return true;
    }
    pszSlash[pszSlash == a_szWork ? 1 : 0] = '\0';
    struct stat statFolder;
    return stat(a_szWork, &statFolder) == 0 && S_ISDIR(statFolder.st_mode);
}

// The running module's file name without folder and extension.
void ModuleName(char *a_szName, size_t a_sizetName)
{
    char szModule[SIZET_PATH];
    if (OsPlatGetModuleFileName(szModule, sizeof(szModule)) != OS_STS_SUCCESS) {
        CopyText(a_szName, a_sizetName, "zvs");
        return;
    }
    BaseNameOf(szModule, a_szName, a_sizetName);
}

// "@NAME@rest": the variable NAME (default "."), then rest with '/'
// separators, its extension replaced by "_", the module's name and ".log".
bool ResolveEnvironmentPath(const char *a_szGiven, char *a_szPath)
{
    char szName[SIZET_PATH];
    if (!CopyText(szName, sizeof(szName), a_szGiven + 1)) {
        return false;
    }
    const char *pszRest = "";
    char *pszAt = strrchr(szName, '@');
    if (pszAt != nullptr) {
        *pszAt = '\0';
        pszRest = a_szGiven + 1 + (pszAt - szName) + 1;
    }
    char szValue[SIZET_PATH];
    EnvText(szName, szValue, sizeof(szValue));
    char szJoined[SIZET_PATH];
    if (LogSStrPrintf(szJoined, sizeof(szJoined), "%s%s", szValue[0] != '\0' ? szValue : ".", pszRest) < 0) {
        return false;
    }
    for (char *psz = szJoined; *psz != '\0'; ++psz) {
        *psz = *psz == '\\' ? '/' : *psz;
    }
    char *pszDot = strrchr(szJoined, '.');
    if (pszDot != nullptr && strchr(pszDot, '/') == nullptr) {
        *pszDot = '\0';
    }
    char szModule[SIZET_UNIQUENAME];
    ModuleName(szModule, sizeof(szModule));
    return LogSStrPrintf(a_szPath, SIZET_PATH, "%s_%s.log", szJoined, szModule) >= 0;
}

// "ZVS_LOGDIR" puts the log there, named by the UTC time.
void ApplyLogDir(char *a_szPath)
{
    char szLogDir[SIZET_PATH];
    EnvText("ZVS_LOGDIR", szLogDir, sizeof(szLogDir));
    if (szLogDir[0] == '\0') {
        return;
    }
    OsTimeRecord timerecord;
    char szTime[SIZET_TIME17];
    OsTimeSystem(&timerecord, nullptr);
    OsTimeFormat(&timerecord, szTime, sizeof(szTime));
    char szPath[SIZET_PATH];
    if (LogSStrPrintf(szPath, sizeof(szPath), "%s/zvs_%s.log", szLogDir, szTime) >= 0) {
        CopyText(a_szPath, SIZET_PATH, szPath);
    }
}

// The log file path for a given path; a_blLogDirAlways tells whether
// "ZVS_LOGDIR" applies to plain paths too.
void ResolveLogFile(const char *a_szGiven, bool a_blLogDirAlways, char *a_szPath)
{
    a_szPath[0] = '\0';
    if (a_szGiven == nullptr || a_szGiven[0] == '\0') {
        return;
    }
    bool blEnvironmentForm = a_szGiven[0] == '@';
    if (blEnvironmentForm) {
        ResolveEnvironmentPath(a_szGiven, a_szPath);
    } else if (!CopyText(a_szPath, SIZET_PATH, a_szGiven)) {
        ReportToStderr("COsLog: log file path too long, no log file\n");
    }
    if (blEnvironmentForm || a_blLogDirAlways) {
        ApplyLogDir(a_szPath);
    }
}

// The fallback log file in the user's own data folder.
bool FallbackPath(const char *a_szUniqueName, char *a_szPath)
{
    char szFolder[SIZET_PATH];
    EnvText("XDG_DATA_HOME", szFolder, sizeof(szFolder));
    if (szFolder[0] == '/') {
        return LogSStrPrintf(a_szPath, SIZET_PATH, "%s/%s.log", szFolder, a_szUniqueName) >= 0;
    }
    EnvText("HOME", szFolder, sizeof(szFolder));
    if (szFolder[0] != '/') {
        return false;
    }
    return LogSStrPrintf(a_szPath, SIZET_PATH, "%s/.local/share/%s.log", szFolder, a_szUniqueName) >= 0;
}

// ---- filter ----

const char *const *ShorthandNames(const char *a_pchWord, size_t a_sizetWord)
{
    for (const LogShorthand &shorthand : ashorthand) {
        if (strlen(shorthand.szWord) == a_sizetWord && strncasecmp(shorthand.szWord, a_pchWord, a_sizetWord) == 0) {
            return shorthand.aszNames;
        }
    }
    return nullptr;
}

// Appends a whole word, or nothing when it does not fit.
bool AppendWord(char *a_szFilter, const char *a_pchWord, size_t a_sizetWord)
{
    size_t sizetUsed = strlen(a_szFilter);
    size_t sizetBlank = sizetUsed > 0 ? 1 : 0;
    if (sizetUsed + sizetBlank + a_sizetWord >= SIZET_FILTER) {
        return false;
    }
    if (sizetBlank != 0) {
        a_szFilter[sizetUsed++] = ' ';
    }
    memcpy(a_szFilter + sizetUsed, a_pchWord, a_sizetWord);
    a_szFilter[sizetUsed + a_sizetWord] = '\0';
    return true;
}

// The words of a_szGiven joined by single blanks, keeping only the whole
// words that fit, so that an overlong filter is cut rather than lost.
void JoinFilter(const char *a_szGiven, bool a_blExpand, char *a_szFilter)
{
    a_szFilter[0] = '\0';
    const char *psz = a_szGiven;
    for (;;) {
        psz += strspn(psz, " \t");
        size_t sizetWord = strcspn(psz, " \t");
        if (sizetWord == 0) {
            return;
        }
        const char *const *ppszNames = a_blExpand ? ShorthandNames(psz, sizetWord) : nullptr;
        if (ppszNames == nullptr) {
            if (!AppendWord(a_szFilter, psz, sizetWord)) {
                return;
            }
        }
        for (int i = 0; ppszNames != nullptr && i < 3 && ppszNames[i] != nullptr; ++i) {
            if (!AppendWord(a_szFilter, ppszNames[i], strlen(ppszNames[i]))) {
                return;
            }
        }
        psz += sizetWord;
    }
}

// The filter words from the given filter, cut at blanks.
void SplitFilter(COsLogImpl *a_poslogimpl, bool a_blLower)
{
    memcpy(a_poslogimpl->m_szFilterWords, a_poslogimpl->m_szGivenFilter, SIZET_FILTER);
    if (a_blLower) {
        StrLower(a_poslogimpl->m_szFilterWords);
    }
    int lWords = 0;
    char *pszContext = nullptr;
    for (char *pszWord = strtok_r(a_poslogimpl->m_szFilterWords, " \t", &pszContext);
         pszWord != nullptr && lWords < L_FILTERWORDS; pszWord = strtok_r(nullptr, " \t", &pszContext)) {
        a_poslogimpl->m_apszFilterWords[lWords++] = pszWord;
    }
    a_poslogimpl->m_apszFilterWords[lWords] = nullptr;
}

bool FilterPasses(const char *const *a_ppszWords, const char *a_szBaseName)
{
    bool blHasInclude = false;
    bool blIncluded = false;
    for (int i = 0; a_ppszWords[i] != nullptr; ++i) {
        if (a_ppszWords[i][0] != '~') {
            blHasInclude = true;
            blIncluded = blIncluded || strstr(a_szBaseName, a_ppszWords[i]) != nullptr;
        }
    }
    if (blHasInclude && !blIncluded) {
        return false;
    }
    for (int i = 0; a_ppszWords[i] != nullptr; ++i) {
        if (a_ppszWords[i][0] == '~' && strstr(a_szBaseName, a_ppszWords[i] + 1) != nullptr) {
            return false;
        }
    }
    return true;
}

// ---- flags ----

// Sets the switches of the given flags; returns the debug value left.
uint32_t ApplyFlags(COsLogImpl *a_poslogimpl, uint32_t a_u32Flags)
{
    a_poslogimpl->m_u32GivenFlags = a_u32Flags;
    if (a_u32Flags & OS_LOGDEBUG_OPTION100) {
        a_poslogimpl->m_u32Option100 = 1;
    }
    if (a_u32Flags & OS_LOGDEBUG_NETTRACE) {
        a_poslogimpl->m_blNetTrace = 1;
    }
    if (a_u32Flags & OS_LOGDEBUG_USBTRACE) {
        a_poslogimpl->m_blUsbTrace = 1;
    }
    if (a_u32Flags & OS_LOGDEBUG_SPECIAL) {
        a_poslogimpl->m_u32Level32On = 1;
    }
    if (a_u32Flags & OS_LOGDEBUG_ERRORSONLY) {
        a_poslogimpl->m_blErrorsOnly = 1;
    }
    return a_u32Flags & ~U32_SWITCHBITS;
}

bool LevelPasses(const COsLogImpl *a_poslogimpl, int32_t a_lLevel)
{
    if (a_poslogimpl->m_u32LoggingOff != 0) {
        return false;
    }
    if (a_lLevel == OS_LOGLEVEL_SPECIAL && a_poslogimpl->m_u32Level32On == 0) {
        return false;
    }
    bool blAlways = a_lLevel == OS_LOGLEVEL_ERROR || a_lLevel == OS_LOGLEVEL_ASSERT;
    if (a_poslogimpl->m_blErrorsOnly != 0 && !blAlways && a_lLevel != OS_LOGLEVEL_SESSION) {
        return false;
    }
    if (blAlways) {
        return true;
    }
    uint32_t u32Debug = a_poslogimpl->m_u32Debug;
    if (u32Debug & OS_LOGDEBUG_TASKONLY) {
        return a_lLevel == OS_LOGLEVEL_TASK;
    }
    if (u32Debug & OS_LOGDEBUG_MEMONLY) {
        return IsMemoryLevel(a_lLevel);
    }
    return true;
}

// ---- settings a line reads without the line lock ----

// Under the line lock, after the log file path, the filter words or the
// collector changed.
void SettingsChanged(COsLogImpl *a_poslogimpl)
{
    a_poslogimpl->m_u64Generation.fetch_add(1, std::memory_order_release);
}

bool SettingsCurrent(const COsLogImpl *a_poslogimpl, const OsLogSlot *a_posslot)
{
    return a_posslot->u64Generation == a_poslogimpl->m_u64Generation.load(std::memory_order_acquire);
}

// Under the line lock: the settings copied into the calling thread's slot.
void TakeSettings(const COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot)
{
    memcpy(a_posslot->szLogFile, a_poslogimpl->m_szLogFile, SIZET_PATH);
    memcpy(a_posslot->szFilterWords, a_poslogimpl->m_szFilterWords, SIZET_FILTER);
    int i = 0;
    for (; a_poslogimpl->m_apszFilterWords[i] != nullptr; ++i) {
        a_posslot->apszFilterWords[i] =
            a_posslot->szFilterWords + (a_poslogimpl->m_apszFilterWords[i] - a_poslogimpl->m_szFilterWords);
    }
    a_posslot->apszFilterWords[i] = nullptr;
    a_posslot->blCollector = a_poslogimpl->m_poslogcollector != nullptr;
    a_posslot->u64Generation = a_poslogimpl->m_u64Generation.load(std::memory_order_relaxed);
}

void TakeSettingsLocking(const COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot)
{
    OsSyncSpinLock(&s_u32LineLock);
    TakeSettings(a_poslogimpl, a_posslot);
    OsSyncSpinUnlock(&s_u32LineLock);
}

// ---- run facts ----

const char *IntegrityName()
{
    // By integrity code, 0 while it is not known.
    static const char *const s_aszName[] = {"undefined", "protected-low",  "low", "protected-medium",
                                            "medium",    "protected-high", "high"};
    int32_t lIntegrity = OsThreadGetIntegrityLevel();
    return lIntegrity >= 1 && lIntegrity <= 6 ? s_aszName[lIntegrity] : s_aszName[0];
}

void SystemInfoLine(char *a_szLine)
{
    OsPlatSystemInfo systeminfo;
    OsPlatGetSystemInfo(&systeminfo);
    OsPlatMemoryStatus memorystatus;
    OsPlatGlobalMemoryStatus(&memorystatus);
    uint64_t u64ProcessMask = 0;
    uint64_t u64SystemMask = 0;
    OsPlatGetProcessAffinityMask(&u64ProcessMask, &u64SystemMask);
    // The processor records live with the configuration.
    int lSpeed = g_poscfg != nullptr ? static_cast<int>(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, 0, false)) : 0;
    LogSStrPrintf(a_szLine, SIZET_FACTLINE,
                  "### systemInfo <arch:%d ps:%d pmask:0x%.8x ncpu:%d cputype:%d cpulevel:%d cpurev:%d stack:%llu",
                  systeminfo.u16ProcessorArchitecture, static_cast<int>(systeminfo.u32PageSize),
                  static_cast<unsigned>(systeminfo.u64ActiveProcessorMask),
                  static_cast<int>(systeminfo.u32NumberOfProcessors), static_cast<int>(systeminfo.u32ProcessorType),
                  systeminfo.u16ProcessorLevel, systeminfo.u16ProcessorRevision,
                  static_cast<unsigned long long>(OsLogGetStackSize()));
    LogSStrCatf(a_szLine, SIZET_FACTLINE,
                " bits:proc-%d/mach-%d spd:~%d pid:%llu pmem:%lld/%lld vmem:%lld/%lld memload:%d"
                " proc-affinity:%p sys-affinity:%p",
                static_cast<int>(OsPlatGetProcessBits()), static_cast<int>(OsPlatGetMachineBits()), lSpeed,
                static_cast<unsigned long long>(OsPlatGetCurrentProcessId()),
                static_cast<long long>(memorystatus.u64TotalPhys), static_cast<long long>(memorystatus.u64AvailPhys),
                static_cast<long long>(memorystatus.u64TotalVirtual),
                static_cast<long long>(memorystatus.u64AvailVirtual), static_cast<int>(memorystatus.u32MemoryLoad),
                reinterpret_cast<void *>(static_cast<uintptr_t>(u64ProcessMask)),
                reinterpret_cast<void *>(static_cast<uintptr_t>(u64SystemMask)));
    LogSStrCatf(a_szLine, SIZET_FACTLINE, " integrity:%s>", IntegrityName());
}

// The version query's answers, with the registry's corrections and without
// them ("Raw"), as the version checks see them; Info names the kernel that
// really ran, which those answers cannot.
void OsInfoLine(char *a_szLine)
{
    OsVersionInfoEx osversion;
    OsVersionInfoEx osversionRaw;
    OsCfgGetVersionEx(&osversion, true);
    OsCfgGetVersionEx(&osversionRaw, false);
    char szKernel[SIZET_FACTLINE / 8];
    OsPlatKernelName(szKernel, sizeof(szKernel));
    LogSStrPrintf(a_szLine, SIZET_FACTLINE,
                  "### osInfo <Os:windows Major:%d Minor:%d Build:%d/0x%.8x Platform:%d Info:[%s] Raw:%d.%d>",
                  static_cast<int>(osversion.u32MajorVersion), static_cast<int>(osversion.u32MinorVersion),
                  static_cast<int>(osversion.u32BuildNumber), osversion.u32BuildNumber,
                  static_cast<int>(osversion.u32PlatformId), szKernel,
                  static_cast<int>(osversionRaw.u32MajorVersion), static_cast<int>(osversionRaw.u32MinorVersion));
}

const char *TextOfCfg(const char *a_szValue)
{
    return a_szValue != nullptr ? a_szValue : "";
}

// The "CD" value of the model's "setup.txt", or "(n/a)".
void CdVersion(char *a_szCd, size_t a_sizetCd)
{
    CopyText(a_szCd, a_sizetCd, "(n/a)");
    if (g_poscfg == nullptr) {
        return;
    }
    char szSetup[SIZET_PATH];
    if (LogSStrPrintf(szSetup, sizeof(szSetup), "%s/%s/lib/setup.txt",
                      TextOfCfg(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY)),
                      TextOfCfg(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY))) < 0 ||
        !OsPlatPathExists(szSetup)) {
        return;
    }
    char szCd[SIZET_FACTLINE / 8];
    if (g_poscfg->ProfileGetString(szSetup, "versions", "CD", szCd, sizeof(szCd), 1) == OS_STS_SUCCESS &&
        szCd[0] != '\0') {
        CopyText(a_szCd, a_sizetCd, szCd);
    }
}

// Tags 57 to 60 as dotted text; "(n/a)" without a configuration or when
// the services run for a library.
void CfgVersion(char *a_szVersion, size_t a_sizetVersion)
{
    CopyText(a_szVersion, a_sizetVersion, "(n/a)");
    if (g_poscfg == nullptr || OsCfgModuleIsCustom()) {
        return;
    }
    int32_t alVersion[4];
    for (int32_t lTag = OS_CFGTAG_VERSION_MAJORNUM; lTag <= OS_CFGTAG_VERSION_BUILDNUM; ++lTag) {
        alVersion[lTag - OS_CFGTAG_VERSION_MAJORNUM] =
            static_cast<int32_t>(strtol(TextOfCfg(g_poscfg->Get(OS_CFGSECTION_MAIN, lTag)), nullptr, 10));
    }
    VersionToStr(a_szVersion, a_sizetVersion, true, alVersion[0], alVersion[1], alVersion[2], alVersion[3]);
}

// One resource of a module as text, or "(none)".
void ModuleResource(const char *a_szModule, const char *a_szName, char *a_szText, size_t a_sizetText)
{
    if (OsResourceGetString(a_szModule, a_szText, a_sizetText, a_szName, 1) != OS_STS_SUCCESS) {
        CopyText(a_szText, a_sizetText, "(none)");
    }
}

// "### appInfo" or "### dllInfo": a module's path, the model's "cd", its
// file version, the configuration's version and its two version resources.
void ModuleInfoLine(char *a_szLine, const char *a_szKind, const char *a_szModule)
{
    char szCd[SIZET_FACTLINE / 8];
    CdVersion(szCd, sizeof(szCd));
    char szVersionInfo[64];
    if (OsResourceGetFileVersion(a_szModule, szVersionInfo, sizeof(szVersionInfo), 0) != OS_STS_SUCCESS) {
        CopyText(szVersionInfo, sizeof(szVersionInfo), "(n/a)");
    }
    char szVersionCfg[64];
    CfgVersion(szVersionCfg, sizeof(szVersionCfg));
    char szVersionResource[64];
    ModuleResource(a_szModule, "VERSION", szVersionResource, sizeof(szVersionResource));
    char szVersionSimple[64];
    ModuleResource(a_szModule, "VERSIONSIMPLE", szVersionSimple, sizeof(szVersionSimple));
    LogSStrPrintf(a_szLine, SIZET_FACTLINE,
                  "### %s <%s> cd=%s versioninfo=%s versioncfg=%s versionresource=%s versionsimple=%s", a_szKind,
                  a_szModule, szCd, szVersionInfo, szVersionCfg, szVersionResource, szVersionSimple);
}

// Every fact of the run header, gathered where no caller's lock is held.
void GatherRunFacts(OsLogRunFacts *a_posrunfacts)
{
    memset(a_posrunfacts, 0, sizeof(*a_posrunfacts));
    SystemInfoLine(a_posrunfacts->aszLine[0]);
    OsInfoLine(a_posrunfacts->aszLine[1]);
    char szModule[SIZET_PATH];
    if (OsPlatGetModuleFileName(szModule, sizeof(szModule)) != OS_STS_SUCCESS) {
        szModule[0] = '\0';
    }
    ModuleInfoLine(a_posrunfacts->aszLine[2], "appInfo", szModule);
    a_posrunfacts->lLines = 3;
    if (g_poscfg != nullptr && OsCfgModuleIsCustom()) {
        OsCfgApplicationPath(szModule, sizeof(szModule));
        ModuleInfoLine(a_posrunfacts->aszLine[3], "dllInfo", szModule);
        a_posrunfacts->lLines = 4;
    }
    // The switch reads files: it waits for the configuration's folders.
    a_posrunfacts->lUseUsersFolder = g_poscfg != nullptr && UseUsersFolder(false, nullptr) != 0 ? 1 : 0;
}

// The collector client, made by Configure for the log file path and kept
// when it connects. A path change ends the old client, whose first message
// named the old file. A process that runs the server never becomes its own
// client: its socket traces would be sent back to it without end.
void AttachLogCollector(COsLogImpl *a_poslogimpl)
{
    char szLogFile[SIZET_PATH];
    OsSyncSpinLock(&s_u32LineLock);
    COsLogCollector *poslogcollector = a_poslogimpl->m_poslogcollector;
    if (poslogcollector != nullptr && strcmp(poslogcollector->LogFile(), a_poslogimpl->m_szLogFile) != 0) {
        a_poslogimpl->m_poslogcollector = nullptr;
        SettingsChanged(a_poslogimpl);
    } else {
        poslogcollector = nullptr;
    }
    bool blWanted = a_poslogimpl->m_poslogcollector == nullptr && a_poslogimpl->m_szLogFile[0] != '\0';
    memcpy(szLogFile, a_poslogimpl->m_szLogFile, sizeof(szLogFile));
    OsSyncSpinUnlock(&s_u32LineLock);
    delete poslogcollector;
    if (!blWanted || OsLogCollectorServerRunning()) {
        return;
    }
    t_blSilenced = true;
    poslogcollector = new (std::nothrow) COsLogCollector(szLogFile);
    if (poslogcollector != nullptr && !poslogcollector->Start()) {
        delete poslogcollector;
        poslogcollector = nullptr;
    }
    t_blSilenced = false;
    if (poslogcollector == nullptr) {
        return;
    }
    OsSyncSpinLock(&s_u32LineLock);
    if (a_poslogimpl->m_poslogcollector == nullptr && strcmp(szLogFile, a_poslogimpl->m_szLogFile) == 0) {
        a_poslogimpl->m_poslogcollector = poslogcollector;
        poslogcollector = nullptr;
        SettingsChanged(a_poslogimpl);
    }
    OsSyncSpinUnlock(&s_u32LineLock);
    delete poslogcollector;
}

// ---- writing ----

int OpenLogFile(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot);

// A line for the collector. On the first failed send the collector is
// dropped and this line and all later ones go to the file again: the
// descriptor, or -1 when the line was sent or nothing could be opened.
int SendOrOpen(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_pchLine, size_t a_sizetLine)
{
    COsLogCollector *poslogcollector = a_poslogimpl->m_poslogcollector;
    if (poslogcollector != nullptr &&
        poslogcollector->Send(a_poslogimpl->m_szLogFile, a_pchLine, static_cast<uint32_t>(a_sizetLine))) {
        return -1;
    }
    a_poslogimpl->m_poslogcollector = nullptr;
    SettingsChanged(a_poslogimpl);
    a_posslot->poslogcollectorDropped = poslogcollector;
    a_posslot->hFile = OpenLogFile(a_poslogimpl, a_posslot);
    return a_posslot->hFile;
}

// One whole line into the slot's file, or to the collector when the slot
// has no file. Called under the line lock.
void Deliver(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_pchLine, size_t a_sizetLine)
{
    int hFile = a_posslot->hFile;
    if (hFile < 0) {
        hFile = SendOrOpen(a_poslogimpl, a_posslot, a_pchLine, a_sizetLine);
        if (hFile < 0) {
            return;
        }
    }
    // One write: the file is opened for appending, so the line lands whole
    // at its end.
    WriteAll(hFile, a_pchLine, a_sizetLine);
}

bool ZeroHeaders(const COsLogImpl *a_poslogimpl)
{
    return (a_poslogimpl->m_u32Debug & OS_LOGDEBUG_ZEROHEADER) != 0;
}

// The header behind its counter, from the blank after it to the blank
// after the level letter.
int FormatHeader(const COsLogImpl *a_poslogimpl, const OsLogSlot *a_posslot, char *a_szHeader, size_t a_sizetHeader)
{
    OsTimeRecord timerecord = a_posslot->timerecord;
    uint32_t u32LastError = a_posslot->u32LastError;
    if (ZeroHeaders(a_poslogimpl)) {
        timerecord.u16Hour = timerecord.u16Minute = timerecord.u16Second = timerecord.u16Milliseconds = 0;
        u32LastError = 0;
    }
    uint8_t *pu8LogNumber = a_poslogimpl->m_pu8LogNumber;
    int lHeader = snprintf(a_szHeader, a_sizetHeader, " %.2d%.2d%.2d%.3d%.3d %-32.32s %5d %5d T%04llu S%d V%c ",
                           timerecord.u16Hour, timerecord.u16Minute, timerecord.u16Second,
                           timerecord.u16Milliseconds, static_cast<int>(a_posslot->u32Microseconds),
                           a_posslot->szBaseName, a_posslot->lLine, static_cast<int>(u32LastError),
                           static_cast<unsigned long long>(a_posslot->u64ThreadId.load()),
                           pu8LogNumber != nullptr ? *pu8LogNumber : 1, a_posslot->chLetter);
    return lHeader >= 0 && static_cast<size_t>(lHeader) < a_sizetHeader ? lHeader : -1;
}

// The next line number as "%.5d" prints it, 0 with zeroed headers, without
// printf's cost under the line lock; its length. Called under the line lock.
int FormatCounter(COsLogImpl *a_poslogimpl, char *a_szCounter)
{
    int32_t lCounter = ++a_poslogimpl->m_lLineCounter;
    if (ZeroHeaders(a_poslogimpl)) {
        lCounter = 0;
    }
    uint32_t u32Left = lCounter < 0 ? 0u - static_cast<uint32_t>(lCounter) : static_cast<uint32_t>(lCounter);
    char achDigits[SIZET_COUNTERROOM];
    int lDigits = 0;
    do {
        achDigits[lDigits++] = static_cast<char>('0' + u32Left % 10);
        u32Left /= 10;
    } while (u32Left != 0 || lDigits < 5);
    int lLength = 0;
    if (lCounter < 0) {
        a_szCounter[lLength++] = '-';
    }
    while (lDigits > 0) {
        a_szCounter[lLength++] = achDigits[--lDigits];
    }
    return lLength;
}

// The line without its counter, "\r\n" included, formatted into the slot
// behind room for the counter, before the line lock is taken: its length,
// or 0 when it does not fit there.
size_t FormatInSlot(const COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_szFormat,
                    va_list a_valist) OS_PRINTF_FORMAT(3, 0);
size_t FormatInSlot(const COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_szFormat, va_list a_valist)
{
    char *pszLine = a_posslot->szText + SIZET_COUNTERROOM;
    size_t sizetRoom = sizeof(a_posslot->szText) - SIZET_COUNTERROOM - 2;
    int lHeader = FormatHeader(a_poslogimpl, a_posslot, pszLine, sizetRoom);
    if (lHeader < 0) {
        return 0;
    }
    size_t sizetUsed = static_cast<size_t>(lHeader);
    int lText = vsnprintf(pszLine + sizetUsed, sizetRoom - sizetUsed, a_szFormat, a_valist);
    if (lText < 0 || static_cast<size_t>(lText) >= sizetRoom - sizetUsed) {
        return 0;
    }
    sizetUsed += static_cast<size_t>(lText);
    pszLine[sizetUsed++] = '\r';
    pszLine[sizetUsed++] = '\n';
    return sizetUsed;
}

// The line formatted in the slot, given its counter. Called under the line lock.
void EmitFormatted(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, size_t a_sizetLine)
{
    char szCounter[SIZET_COUNTERROOM];
    int lCounter = FormatCounter(a_poslogimpl, szCounter);
    char *pszLine = a_posslot->szText + SIZET_COUNTERROOM - lCounter;
    memcpy(pszLine, szCounter, static_cast<size_t>(lCounter));
    Deliver(a_poslogimpl, a_posslot, pszLine, static_cast<size_t>(lCounter) + a_sizetLine);
}

// One line formatted under the line lock in the shared buffer, which takes
// texts far longer than a slot. Without that buffer the line goes into the
// slot.
void EmitLine(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_szFormat, va_list a_valist)
    OS_PRINTF_FORMAT(3, 0);
void EmitLine(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_szFormat, va_list a_valist)
{
    char *pszLine = s_pszLineBuffer.load();
    size_t sizetLine = SIZET_LINEBUFFER;
    if (pszLine == nullptr) {
        pszLine = a_posslot->szText;
        sizetLine = sizeof(a_posslot->szText);
    }
    size_t sizetUsed = static_cast<size_t>(FormatCounter(a_poslogimpl, pszLine));
    int lHeader = FormatHeader(a_poslogimpl, a_posslot, pszLine + sizetUsed, sizetLine - sizetUsed);
    if (lHeader < 0) {
        return;
    }
    sizetUsed += static_cast<size_t>(lHeader);
    // A text that does not fit leaves the header alone on the line.
    int lText = SStrVprintf(pszLine + sizetUsed, sizetLine - sizetUsed - 2, a_szFormat, a_valist);
    sizetUsed += lText > 0 ? static_cast<size_t>(lText) : 0;
    // Lines end in "\r\n" here too: the readers of these files expect it.
    pszLine[sizetUsed++] = '\r';
    pszLine[sizetUsed++] = '\n';
    Deliver(a_poslogimpl, a_posslot, pszLine, sizetUsed);
}

void EmitLinef(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
void EmitLinef(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    EmitLine(a_poslogimpl, a_posslot, a_szFormat, valist);
    va_end(valist);
}

// The run header, numbered from 0, carrying the triggering line's fields.
void WriteRunHeader(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot)
{
    a_poslogimpl->m_u32HeaderNeeded = 0;
    a_poslogimpl->m_lLineCounter = -1;
    const OsTimeRecord &timerecord = a_posslot->timerecord;
    EmitLinef(a_poslogimpl, a_posslot,
              "### (%.4d/%.2d/%.2d %.2d:%.2d:%.2d.%.3d) Debug=%d DebugFilter=<%s> Version=~%s UseUsersFolder=%d",
              timerecord.u16Year, timerecord.u16Month, timerecord.u16Day, timerecord.u16Hour, timerecord.u16Minute,
              timerecord.u16Second, timerecord.u16Milliseconds, static_cast<int>(a_poslogimpl->m_u32GivenFlags),
              a_poslogimpl->m_szGivenFilter, SZ_VERSION, a_poslogimpl->m_oslogrunfacts.lUseUsersFolder);
    for (int i = 0; i < a_poslogimpl->m_oslogrunfacts.lLines; ++i) {
        EmitLinef(a_poslogimpl, a_posslot, "%s", a_poslogimpl->m_oslogrunfacts.aszLine[i]);
    }
}

// "ZVS_DEBUGDIR", once after each construction or Configure: a log file of
// its own in that folder, named by the local time.
void ApplyDebugDir(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot)
{
    if (a_poslogimpl->m_blReconfigured == 0) {
        return;
    }
    a_poslogimpl->m_blReconfigured = 0;
    char szDebugDir[SIZET_PATH];
    EnvText("ZVS_DEBUGDIR", szDebugDir, sizeof(szDebugDir));
    if (szDebugDir[0] == '\0') {
        return;
    }
    OsTimeRecord timerecord;
    char szTime[SIZET_TIME17];
    OsTimeLocal(&timerecord, 0, nullptr);
    OsTimeFormat(&timerecord, szTime, sizeof(szTime));
    char szPath[SIZET_PATH];
    if (LogSStrPrintf(szPath, sizeof(szPath), "%s/%s.log", szDebugDir, szTime) < 0) {
        return;
    }
    MakeFolders(szPath, a_posslot->szFolder, MODE_LOGFOLDER);
    memcpy(a_poslogimpl->m_szLogFile, szPath, sizeof(szPath));
    SettingsChanged(a_poslogimpl);
}

// Opens the log file for appending: as it is, after creating its folders,
// then in the user's own data folder; after that logging stays off until
// the next Configure. -1 when nothing could be opened.
int OpenLogFile(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot)
{
    int hFile = open(a_poslogimpl->m_szLogFile, L_OPENFLAGS, MODE_LOGFILE);
    if (hFile >= 0) {
        return hFile;
    }
    MakeFolders(a_poslogimpl->m_szLogFile, a_posslot->szFolder, MODE_LOGFOLDER);
    hFile = open(a_poslogimpl->m_szLogFile, L_OPENFLAGS, MODE_LOGFILE);
    if (hFile >= 0) {
        return hFile;
    }
    char szFallback[SIZET_PATH];
    if (FallbackPath(a_poslogimpl->m_szUniqueName, szFallback)) {
        memcpy(a_poslogimpl->m_szLogFile, szFallback, sizeof(szFallback));
        SettingsChanged(a_poslogimpl);
        MakeFolders(szFallback, a_posslot->szFolder, MODE_PRIVATEFOLDER);
        hFile = open(szFallback, L_OPENFLAGS, MODE_PRIVATEFILE);
        if (hFile >= 0) {
            return hFile;
        }
    }
    a_poslogimpl->m_u32LoggingOff = 1;
    char szNotice[SIZET_PATH + 96];
    if (LogSStrPrintf(szNotice, sizeof(szNotice),
                      "COsLog: can't open the log file, logging is off until the next Configure...<%s>\n",
                      a_poslogimpl->m_szLogFile) > 0) {
        WriteAll(STDERR_FILENO, szNotice, strlen(szNotice));
    }
    return -1;
}

void CloseSlotFile(OsLogSlot *a_posslot)
{
    if (a_posslot->hFile >= 0) {
        close(a_posslot->hFile);
        a_posslot->hFile = -1;
    }
}

// Settings changed since the slot took them: the filter is asked again and
// a file opened by the old path is given up. False when the line is dropped.
bool RetakeSettings(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, int32_t a_lLevel)
{
    if (SettingsCurrent(a_poslogimpl, a_posslot)) {
        return true;
    }
    TakeSettings(a_poslogimpl, a_posslot);
    CloseSlotFile(a_posslot);
    return a_lLevel == OS_LOGLEVEL_ERROR || FilterPasses(a_posslot->apszFilterWords, a_posslot->szBaseName);
}

// Everything of a line that happens under the line lock: the checks that
// read the log's shared state, the run header, the counter and the write.
// a_sizetFormatted is the length of the line formatted in the slot, 0 when
// it is formatted here. The file stays open in the slot for the caller.
void WriteLocked(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, int32_t a_lLevel, size_t a_sizetFormatted,
                 const char *a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(5, 0);
void WriteLocked(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, int32_t a_lLevel, size_t a_sizetFormatted,
                 const char *a_szFormat, va_list a_valist)
{
    if (!RetakeSettings(a_poslogimpl, a_posslot, a_lLevel)) {
        return;
    }
    // Read first: a change on every line would move the word between processors.
    if ((a_poslogimpl->m_u32Debug.load(std::memory_order_relaxed) & OS_LOGDEBUG_FLUSH) != 0 &&
        (a_poslogimpl->m_u32Debug.fetch_and(~static_cast<uint32_t>(OS_LOGDEBUG_FLUSH)) & OS_LOGDEBUG_FLUSH) != 0) {
        a_poslogimpl->m_u32FlushEachLine = 1;
    }
    if (a_poslogimpl->m_blFolderFound == 0) {
        if (a_poslogimpl->m_u32LoggingOff != 0 || !FolderExists(a_poslogimpl->m_szLogFile, a_posslot->szFolder)) {
            return;
        }
        a_poslogimpl->m_blFolderFound = 1;
    }
    ApplyDebugDir(a_poslogimpl, a_posslot);
    if (!RetakeSettings(a_poslogimpl, a_posslot, a_lLevel)) {
        return;
    }
    if (a_poslogimpl->m_poslogcollector == nullptr && a_posslot->hFile < 0) {
        a_posslot->hFile = OpenLogFile(a_poslogimpl, a_posslot);
        if (a_posslot->hFile < 0) {
            return;
        }
    }
    // Without the shared buffer the header's lines are made in the slot.
    if (s_pszLineBuffer.load() == nullptr) {
        a_sizetFormatted = 0;
    }
    if (a_poslogimpl->m_u32HeaderNeeded != 0) {
        WriteRunHeader(a_poslogimpl, a_posslot);
    }
    a_posslot->blSync = a_poslogimpl->m_u32FlushEachLine != 0 || (a_lLevel & L_FLUSHLEVELS) != 0;
    if (a_sizetFormatted != 0) {
        EmitFormatted(a_poslogimpl, a_posslot, a_sizetFormatted);
    } else {
        EmitLine(a_poslogimpl, a_posslot, a_szFormat, a_valist);
    }
}

// The slot this thread already holds, searched without a lock.
OsLogSlot *FindOwnSlot(COsLogImpl *a_poslogimpl)
{
    uint64_t u64ThreadId = OsPlatGetCurrentThreadId();
    for (OsLogSlot &slot : a_poslogimpl->m_aoslogslot) {
        if (slot.u64ThreadId.load(std::memory_order_acquire) == u64ThreadId) {
            return &slot;
        }
    }
    return nullptr;
}

// The first slot that is free or whose thread has ended; null when 64 live
// threads hold every slot.
OsLogSlot *ClaimSlot(COsLogImpl *a_poslogimpl)
{
    OsLogSlot *posslot = nullptr;
    OsSyncSpinLock(&a_poslogimpl->m_u32SlotLock);
    for (OsLogSlot &slot : a_poslogimpl->m_aoslogslot) {
        uint64_t u64Owner = slot.u64ThreadId.load(std::memory_order_acquire);
        if (u64Owner == 0 || !OsPlatThreadExists(u64Owner)) {
            slot.blBusy.load(std::memory_order_acquire);
            slot.blBusy.store(0, std::memory_order_relaxed);
            slot.hFile = -1;
            slot.u64ThreadId.store(OsPlatGetCurrentThreadId(), std::memory_order_release);
            posslot = &slot;
            break;
        }
    }
    OsSyncSpinUnlock(&a_poslogimpl->m_u32SlotLock);
    return posslot;
}

// Opens the existing log file, forces it to disk and closes it.
void FlushLogFile(COsLogImpl *a_poslogimpl)
{
    OsSyncSpinLock(&s_u32LineLock);
    int hFile = a_poslogimpl->m_szLogFile[0] != '\0'
                    ? open(a_poslogimpl->m_szLogFile, L_APPENDFLAGS)
                    : -1;
    OsSyncSpinUnlock(&s_u32LineLock);
    if (hFile >= 0) {
        fdatasync(hFile);
        close(hFile);
    }
}

// Level 64 is echoed to standard error when asked for, and forces the file
// to disk.
void FinishAssert(COsLogImpl *a_poslogimpl, const char *a_szFile, int a_lLine, const char *a_szFormat)
{
    int32_t lAssertLevel = a_poslogimpl->m_lAssertLevel;
    if (lAssertLevel == 0) {
        return;
    }
    if (a_poslogimpl->m_u32Debug != 0 && (lAssertLevel & 2) != 0) {
        fprintf(stderr, "<%s> <%d> <%s>\r\n", a_szFile != nullptr ? a_szFile : "", a_lLine, a_szFormat);
        fflush(stderr);
    }
    FlushLogFile(a_poslogimpl);
}

// The line lock is held across a write, longer than the spin lock's own
// spin lasts: a writer waits for it spinning and yielding for a while, as
// the kernel waits for its own lock of the file, before it sleeps on it.
void LockLines()
{
    for (int lTry = 0; lTry < L_LINELOCKTRIES; ++lTry) {
        if (OsSyncSpinLockNoWait(&s_u32LineLock) == OS_STS_SUCCESS) {
            return;
        }
        sched_yield();
    }
    OsSyncSpinLock(&s_u32LineLock);
}

// A line of the calling thread. Only the checks of the log's shared state,
// the counter and the one write are done under the line lock, which keeps
// the lines whole and in the order of their numbers; filtering, formatting,
// opening and closing the file and forcing it to disk are done without it.
void WriteInSlot(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, int32_t a_lLevel, const char *a_szFormat,
                 va_list a_valist) OS_PRINTF_FORMAT(4, 0);
void WriteInSlot(COsLogImpl *a_poslogimpl, OsLogSlot *a_posslot, int32_t a_lLevel, const char *a_szFormat,
                 va_list a_valist)
{
    if (!SettingsCurrent(a_poslogimpl, a_posslot)) {
        TakeSettingsLocking(a_poslogimpl, a_posslot);
    }
    if (a_lLevel != OS_LOGLEVEL_ERROR && !FilterPasses(a_posslot->apszFilterWords, a_posslot->szBaseName)) {
        return;
    }
    va_list valistSlot;
    va_copy(valistSlot, a_valist);
    size_t sizetFormatted = FormatInSlot(a_poslogimpl, a_posslot, a_szFormat, valistSlot);
    va_end(valistSlot);
    // Only a file that exists is opened here: making one, and its folders,
    // is left to the checks under the lock, as is a path that changes
    // meanwhile, which opens the file again.
    if (!a_posslot->blCollector) {
        a_posslot->hFile = open(a_posslot->szLogFile, L_APPENDFLAGS);
    }
    a_posslot->blSync = false;
    LockLines();
    WriteLocked(a_poslogimpl, a_posslot, a_lLevel, sizetFormatted, a_szFormat, a_valist);
    OsSyncSpinUnlock(&s_u32LineLock);
    if (a_posslot->hFile >= 0 && a_posslot->blSync) {
        fdatasync(a_posslot->hFile);
    }
    CloseSlotFile(a_posslot);
    delete a_posslot->poslogcollectorDropped;
    a_posslot->poslogcollectorDropped = nullptr;
}

void WriteMessage(COsLogImpl *a_poslogimpl, const char *a_szFile, int a_lLine, int32_t a_lLevel,
                  const char *a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(5, 0);
void WriteMessage(COsLogImpl *a_poslogimpl, const char *a_szFile, int a_lLine, int32_t a_lLevel,
                  const char *a_szFormat, va_list a_valist)
{
    if (t_blSilenced) {
        return;
    }
    uint32_t u32LastError = OsPlatGetLastError();
    OsTimeRecord timerecord;
    uint64_t u64Microseconds = 0;
    OsTimeLocal(&timerecord, 0, &u64Microseconds);
    OsLogSlot *posslot = FindOwnSlot(a_poslogimpl);
    if (posslot != nullptr && posslot->blBusy.load(std::memory_order_relaxed) != 0) {
        // Nested, from a routine the log called, possibly under the line
        // lock: the outer call owns the slot and clears its busy flag.
        OsPlatSetLastError(u32LastError);
        return;
    }
    if (!LevelPasses(a_poslogimpl, a_lLevel)) {
        posslot = nullptr;
    } else if (posslot == nullptr) {
        posslot = ClaimSlot(a_poslogimpl);
    }
    if (posslot != nullptr) {
        posslot->blBusy.store(1, std::memory_order_relaxed);
        posslot->u32LastError = u32LastError;
        posslot->chLetter = LevelLetter(a_lLevel);
        BaseNameOf(a_szFile, posslot->szBaseName, sizeof(posslot->szBaseName));
        posslot->lLine = a_lLine;
        posslot->timerecord = timerecord;
        posslot->u32Microseconds = static_cast<uint32_t>(u64Microseconds);
        WriteInSlot(a_poslogimpl, posslot, a_lLevel, a_szFormat, a_valist);
    }
    OsPlatSetLastError(0);
    if (posslot != nullptr) {
        posslot->blBusy.store(0, std::memory_order_release);
    }
    if (a_lLevel == OS_LOGLEVEL_ASSERT) {
        FinishAssert(a_poslogimpl, a_szFile, a_lLine, a_szFormat);
    }
    OsPlatSetLastError(u32LastError);
}

// The log file path as it stands, taken under the line lock.
void CopyLogFile(COsLogImpl *a_poslogimpl, char *a_szLogFile)
{
    OsSyncSpinLock(&s_u32LineLock);
    memcpy(a_szLogFile, a_poslogimpl->m_szLogFile, SIZET_PATH);
    OsSyncSpinUnlock(&s_u32LineLock);
}

// The run facts gathered with the calling thread counted as inside the log,
// so that the calls they make cannot write into it.
void GatherRunFactsInside(COsLogImpl *a_poslogimpl, OsLogRunFacts *a_posrunfacts)
{
    OsLogSlot *posslot = FindOwnSlot(a_poslogimpl);
    if (posslot == nullptr) {
        posslot = ClaimSlot(a_poslogimpl);
    }
    if (posslot != nullptr) {
        posslot->blBusy.store(1, std::memory_order_relaxed);
    }
    GatherRunFacts(a_posrunfacts);
    if (posslot != nullptr) {
        posslot->blBusy.store(0, std::memory_order_release);
    }
}

void InitialiseLog(COsLogImpl *a_poslogimpl, const char *a_szLogFile, uint32_t a_u32Flags, const char *a_szFilter)
{
    a_poslogimpl->m_u32Debug = ApplyFlags(a_poslogimpl, a_u32Flags);
    ResolveLogFile(a_szLogFile, false, a_poslogimpl->m_szLogFile);
    // The construction filter is taken as it is: no shorthand, no lower case.
    if (a_szFilter != nullptr) {
        JoinFilter(a_szFilter, false, a_poslogimpl->m_szGivenFilter);
    }
    SplitFilter(a_poslogimpl, false);
    a_poslogimpl->m_u32HeaderNeeded = 1;
    a_poslogimpl->m_u32Option2 = 0;
    a_poslogimpl->m_lLineCounter = -1;
    a_poslogimpl->m_u32FlushEachLine = 0;
    a_poslogimpl->m_u32LoggingOff = a_poslogimpl->m_szLogFile[0] == '\0' || a_poslogimpl->m_u32NoLogging != 0;
    a_poslogimpl->m_u64Generation = 1;
}

void AllocateLineBuffer()
{
    if (s_pszLineBuffer.load() != nullptr) {
        return;
    }
    char *pszBuffer = static_cast<char *>(calloc(1, SIZET_LINEBUFFER));
    char *pszExpected = nullptr;
    if (pszBuffer != nullptr && !s_pszLineBuffer.compare_exchange_strong(pszExpected, pszBuffer)) {
        free(pszBuffer);
    }
}

} // namespace

COsLog::COsLog(const char *a_szUniqueName, const char *a_szLogFile, uint32_t a_u32Flags, const char *a_szFilter)
    : m_poslogimpl(new (std::nothrow) COsLogImpl())
{
    if (m_poslogimpl == nullptr) {
        return;
    }
    for (OsLogSlot &slot : m_poslogimpl->m_aoslogslot) {
        slot.hFile = -1;
    }
    AllocateLineBuffer();
    m_poslogimpl->m_u8LogNumber = U8_LOGNUMBER;
    m_poslogimpl->m_pu8LogNumber = &m_poslogimpl->m_u8LogNumber;
    CopyText(m_poslogimpl->m_szUniqueName, sizeof(m_poslogimpl->m_szUniqueName),
             a_szUniqueName != nullptr ? a_szUniqueName : "");
    m_poslogimpl->m_blReconfigured = 1;
    m_poslogimpl->m_u32NoLogging = static_cast<uint32_t>(EnvNumber("ZVS_NOLOGGING", 0));
    m_poslogimpl->m_lAssertLevel = EnvNumber("ZVS_ASSERT", L_ASSERTDEFAULT);
    InitialiseLog(m_poslogimpl, a_szLogFile, a_u32Flags, a_szFilter);
    GatherRunFacts(&m_poslogimpl->m_oslogrunfacts);
}

COsLog::~COsLog()
{
    if (m_poslogimpl != nullptr && m_poslogimpl->m_u32Debug != 0) {
        Message(__FILE__, __LINE__, OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(this));
    }
    if (g_poslog == this) {
        g_poslog = nullptr;
    }
    COsLogCollector *poslogcollector = nullptr;
    if (m_poslogimpl != nullptr) {
        OsSyncSpinLock(&s_u32LineLock);
        poslogcollector = m_poslogimpl->m_poslogcollector;
        m_poslogimpl->m_poslogcollector = nullptr;
        OsSyncSpinUnlock(&s_u32LineLock);
    }
    delete poslogcollector;
    delete m_poslogimpl;
    m_poslogimpl = nullptr;
}

void COsLog::Message(const char *a_szFile, int a_lLine, int32_t a_lLevel, const char *a_szFormat, ...)
{
    if (m_poslogimpl == nullptr || a_szFormat == nullptr) {
        return;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    WriteMessage(m_poslogimpl, a_szFile, a_lLine, a_lLevel, a_szFormat, valist);
    va_end(valist);
}

uint32_t COsLog::IsDebug()
{
    return m_poslogimpl != nullptr ? m_poslogimpl->m_u32Debug.load() : 0;
}

uint32_t COsLog::SetDebug(uint32_t a_u32Debug)
{
    if (m_poslogimpl == nullptr) {
        return 0;
    }
    m_poslogimpl->m_u32Debug = a_u32Debug;
    return a_u32Debug;
}

void COsLog::Configure(const char *a_szLogFile, uint32_t a_u32Flags, const char *a_szFilter, uint8_t *a_pu8LogNumber)
{
    if (m_poslogimpl == nullptr) {
        return;
    }
    COsLogImpl *poslogimpl = m_poslogimpl;
    // Everything that reads the environment, the module or the machine is
    // done before the line lock is taken.
    char szLogFile[SIZET_PATH];
    ResolveLogFile(a_szLogFile, true, szLogFile);
    bool blPathGiven = szLogFile[0] != '\0';
    char szFilter[SIZET_FILTER];
    if (a_szFilter != nullptr) {
        JoinFilter(a_szFilter, true, szFilter);
        StrLower(szFilter);
    }
    OsLogRunFacts runfacts;
    GatherRunFactsInside(poslogimpl, &runfacts);

    OsSyncSpinLock(&s_u32LineLock);
    poslogimpl->m_blReconfigured = 1;
    if (!blPathGiven && poslogimpl->m_szLogFile[0] == '\0') {
        poslogimpl->m_u32LoggingOff = 1;
        OsSyncSpinUnlock(&s_u32LineLock);
        return;
    }
    poslogimpl->m_u32LoggingOff = poslogimpl->m_u32NoLogging != 0;
    if (!blPathGiven) {
        poslogimpl->m_u32HeaderNeeded = 0;
    } else if (strcmp(szLogFile, poslogimpl->m_szLogFile) != 0) {
        poslogimpl->m_u32HeaderNeeded = 1;
    }
    if (a_szFilter != nullptr) {
        memcpy(poslogimpl->m_szGivenFilter, szFilter, sizeof(szFilter));
    }
    SplitFilter(poslogimpl, true);
    uint32_t u32Debug = ApplyFlags(poslogimpl, a_u32Flags);
    if (u32Debug & OS_LOGDEBUG_OPTION2) {
        poslogimpl->m_u32Option2 = 1;
    }
    poslogimpl->m_u32Debug = u32Debug & ~static_cast<uint32_t>(OS_LOGDEBUG_OPTION2);
    if (blPathGiven) {
        memcpy(poslogimpl->m_szLogFile, szLogFile, sizeof(szLogFile));
    }
    SettingsChanged(poslogimpl);
    memcpy(&poslogimpl->m_oslogrunfacts, &runfacts, sizeof(runfacts));
    OsSyncSpinUnlock(&s_u32LineLock);

    AttachLogCollector(poslogimpl);
    if (a_pu8LogNumber != nullptr) {
        poslogimpl->m_pu8LogNumber = a_pu8LogNumber;
    }
    if (IsDebug() != 0) {
        Message(__FILE__, __LINE__, OS_LOGLEVEL_SESSION, "### OsServicesStart...");
    }
}

uint8_t COsLog::IsNetTrace()
{
    return m_poslogimpl != nullptr ? m_poslogimpl->m_blNetTrace.load() : 0;
}

uint8_t COsLog::IsUsbTrace()
{
    return m_poslogimpl != nullptr ? m_poslogimpl->m_blUsbTrace.load() : 0;
}

void COsLog::SetUsbTrace(uint8_t a_blUsbTrace)
{
    if (m_poslogimpl != nullptr) {
        m_poslogimpl->m_blUsbTrace = a_blUsbTrace;
    }
}

uint8_t COsLog::IsSpecial()
{
    return m_poslogimpl != nullptr && m_poslogimpl->m_u32Level32On != 0 ? 1 : 0;
}

uint32_t COsLog::IsFlag100()
{
    return m_poslogimpl != nullptr ? m_poslogimpl->m_u32Option100.load() : 0;
}

uint32_t COsLog::IsFlag2()
{
    return m_poslogimpl != nullptr ? m_poslogimpl->m_u32Option2.load() : 0;
}

uint32_t COsLog::IsFlush()
{
    return m_poslogimpl != nullptr ? m_poslogimpl->m_u32FlushEachLine.load() : 0;
}

int32_t COsLog::GetDisplayLength()
{
    if (m_poslogimpl == nullptr || g_poscfg == nullptr) {
        return 0;
    }
    return OsCfgLong(OS_CFGTAG_DEBUGDISPLAYLENGTH, 0, 0);
}

uint8_t COsLog::GetLogNumber()
{
    uint8_t *pu8LogNumber = m_poslogimpl != nullptr ? m_poslogimpl->m_pu8LogNumber.load() : nullptr;
    return pu8LogNumber != nullptr ? *pu8LogNumber : 1;
}

void COsLog::SetLogNumber(uint8_t a_u8LogNumber)
{
    uint8_t *pu8LogNumber = m_poslogimpl != nullptr ? m_poslogimpl->m_pu8LogNumber.load() : nullptr;
    if (pu8LogNumber != nullptr) {
        *pu8LogNumber = a_u8LogNumber;
    }
}

uint8_t COsLog::GetLogNumberIfSet()
{
    uint8_t u8LogNumber = GetLogNumber();
    if (u8LogNumber == U8_LOGNUMBER) {
        return 0;
    }
    return u8LogNumber == 0 ? 1 : u8LogNumber;
}

void COsLog::GetFileName(char *a_szFileName, size_t a_sizetFileName)
{
    if (m_poslogimpl == nullptr) {
        return;
    }
    char szLogFile[SIZET_PATH];
    CopyLogFile(m_poslogimpl, szLogFile);
    OsFilePathCopy(a_szFileName, a_sizetFileName, szLogFile);
}

EOSSTS COsLog::CopyFileName(char *a_szFileName, size_t a_sizetFileName)
{
    if (m_poslogimpl == nullptr) {
        return OS_STS_FAIL;
    }
    char szLogFile[SIZET_PATH];
    CopyLogFile(m_poslogimpl, szLogFile);
    if (a_szFileName == nullptr || a_sizetFileName == 0) {
        return OS_STS_BADARG;
    }
    return CopyText(a_szFileName, a_sizetFileName, szLogFile) ? OS_STS_SUCCESS : OS_STS_BADARG;
}

void COsLog::Flush()
{
    if (m_poslogimpl != nullptr) {
        FlushLogFile(m_poslogimpl);
    }
}

void COsLog::SetAssertLevel(int32_t a_lAssertLevel)
{
    if (m_poslogimpl != nullptr) {
        m_poslogimpl->m_lAssertLevel = a_lAssertLevel;
    }
}

uint32_t COsLog::SetNoLogging(uint32_t a_u32NoLogging)
{
    if (m_poslogimpl == nullptr) {
        return 0;
    }
    return m_poslogimpl->m_u32LoggingOff.exchange(a_u32NoLogging);
}

void COsLog::MemoryInfo()
{
    if (IsDebug() == 0) {
        return;
    }
    OsPlatProcessMemoryCounters counters;
    if (OsPlatGetProcessMemoryInfo(&counters) != OS_STS_SUCCESS) {
        return;
    }
    Message(__FILE__, __LINE__, OS_LOGLEVEL_INFO,
            "mem>>> pagefaults:%u peakworking:%llu pagefileusage:%llu peakpagefileusage:%llu",
            counters.u32PageFaultCount, static_cast<unsigned long long>(counters.u64PeakWorkingSetSize),
            static_cast<unsigned long long>(counters.u64PagefileUsage),
            static_cast<unsigned long long>(counters.u64PeakPagefileUsage));
}

uint64_t OsLogGetStackSize()
{
    return OsPlatGetThreadStackSize();
}

int32_t OsLogAssertInit()
{
    int32_t lAssertLevel = s_lAssertLevel.load();
    if (lAssertLevel == -1) {
        lAssertLevel = EnvNumber("ZVS_ASSERT", L_ASSERTDEFAULT);
        s_lAssertLevel.store(lAssertLevel);
    }
    return lAssertLevel;
}

void OsLogTerminateStatic()
{
    s_lAssertLevel.store(-1);
    OsSyncSpinLock(&s_u32LineLock);
    char *pszBuffer = s_pszLineBuffer.exchange(nullptr);
    OsSyncSpinUnlock(&s_u32LineLock);
    free(pszBuffer);
}

int LogSStrPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szFormat == nullptr) {
        fprintf(stderr, "LogSStrPrintf failed...%p %u %p\n", static_cast<void *>(a_szDst),
                static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szFormat));
        fflush(stderr);
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int lCount = vsnprintf(a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    if (lCount < 0 || static_cast<size_t>(lCount) >= a_sizetDst) {
        a_szDst[0] = '\0';
        fprintf(stderr, "LogSStrPrintf failed...<%s>\n", a_szFormat);
        fflush(stderr);
        return -1;
    }
    return lCount;
}

int LogSStrCatf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...)
{
    size_t sizetUsed = a_szDst != nullptr ? strnlen(a_szDst, a_sizetDst) : 0;
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szFormat == nullptr || sizetUsed >= a_sizetDst) {
        fprintf(stderr, "LogSStrCatf failed...%p %u %p\n", static_cast<void *>(a_szDst),
                static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szFormat));
        fflush(stderr);
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int lCount = vsnprintf(a_szDst + sizetUsed, a_sizetDst - sizetUsed, a_szFormat, valist);
    va_end(valist);
    if (lCount < 0 || static_cast<size_t>(lCount) >= a_sizetDst - sizetUsed) {
        // The old text stays.
        a_szDst[sizetUsed] = '\0';
        fprintf(stderr, "LogSStrCatf failed...<%s>\n", a_szFormat);
        fflush(stderr);
        return -1;
    }
    return static_cast<int>(sizetUsed) + lCount;
}
