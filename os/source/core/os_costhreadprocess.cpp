// The thread object's child process and the process queries.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "handle.h"
#include "os_coscfg.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costhreadimpl.h"
#include "os_costime.h"
#include "perfcounter.h"
#include "process.h"
#include "threadinfo.h"

namespace {

// Each stream's line buffer is 64 KiB. Read allocates it on first use, and a line longer than this
// without a line feed is dropped by Read.
constexpr uint32_t kLineBufferSize = 65536;
// Indexes into the per-stream arrays. ReadRaw compares the ready code from OsPlatSpawnWaitReady
// directly with these values, so they must match the codes it reports for the two streams.
constexpr int kStdout = 0;
constexpr int kStderr = 1;
// The callers' arrays of 32 entries always keep a null after the last argument. Start's argv of 33
// holds the path, up to 31 arguments and that terminating null.
constexpr size_t kArgumentsMax = 31;
// Command-line limits in UTF-16 units, as the child would see them on Windows.
constexpr size_t kArgumentUnitsMax = 512;
// The limit covers the whole line, including the quoted program path and the separating spaces.
constexpr size_t kCommandLineUnitsMax = 8192;
// A UTF-16 unit takes at most three UTF-8 bytes.
constexpr size_t kCommandLineBytes = kCommandLineUnitsMax * 3 + 1;
// A program text that does not fit fails Start. FindProcess cuts each given name to this size.
constexpr size_t kProgramPathSize = 4096;
// A forced desktop name longer than this falls back to the default. The buffer for it holds three
// bytes per unit plus a terminator.
constexpr size_t kDesktopUnitsMax = 64;
// Together with the two constants below, a still-running child counts as started after three
// rounds of a 10 ms wait and a 20 ms sleep, about 90 ms in all.
constexpr int kVerifyWaits = 3;
constexpr int64_t kVerifyWaitMs = 10;
constexpr int32_t kVerifySleepMs = 20;
// Kill's answer when the wait on the killed child failed, which is neither 0 nor the time-out
// value.
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// Creation flags, shown in the debug lines only.
constexpr uint32_t kCreateNoWindow = 0x08000000;
constexpr uint32_t kCreateNewConsole = 0x10;
constexpr uint32_t kCreateDetached = 0x8;
constexpr uint32_t kCreateNormalPriority = 0x20;

// The two answers OsThreadGetIntegrityLevel can give: 4 when the process is not root, 6 when it is
// root.
constexpr int32_t kIntegrityMedium = 4;
constexpr int32_t kIntegrityHigh = 6;

// 0 until computed; concurrent first calls compute the same value.
std::atomic<int32_t> s_lIntegrity{0};

// UTF-16 units of a text; one per byte for a text that is not UTF-8.
size_t WideUnits(const char *a_sz)
{
    // A count of 0 falls back to the byte length. For an empty text, both counts are 0.
    size_t sizetUnits = StrUtf8WideLength(a_sz);
    return sizetUnits != 0 ? sizetUnits : strlen(a_sz);
}

// The attempts ForceSpawnRetry asks for; 0 means one attempt without checks.
int32_t SpawnAttempts(int32_t a_lSpawnFlags)
{
    // NORETRY wins over the configuration: one attempt, and no start check is forced.
    if ((a_lSpawnFlags & OS_SPAWNFLAGS_NORETRY) != 0) {
        return 0;
    }
    // The configured count defaults to 0. Any positive count also makes Launch check each start.
    return OsCfgLong(OS_CFGTAG_FORCESPAWNRETRY, 0, 0);
}

// The text of the command line a Windows child would get: only the debug
// line shows it, since the arguments reach the child as they are. False
// when an argument or the whole line is longer than a Windows child takes.
bool BuildCommandLine(char *a_szLine, const char *a_szPath, const char *const *a_apszArg, int32_t a_lSpawnFlags)
{
    // The whole buffer is cleared so SStrCatf appends to an empty text. Callers must pass a buffer
    // of kCommandLineBytes.
    memset(a_szLine, 0, kCommandLineBytes);
    size_t sizetUnits = 0;
    // The count is checked before anything is written, so the text never exceeds the limit. A
    // quoted item adds two quotes and a space, a plain one adds a space. For example, "/bin/ls"
    // adds 7 + 3 = 10 units.
    auto append = [&](const char *a_szText, bool a_blQuote) {
        size_t sizetText = WideUnits(a_szText);
        sizetUnits += sizetText + (a_blQuote ? 3 : 1);
        if (sizetUnits > kCommandLineUnitsMax) {
            return false;
        }
        SStrCatf(a_szLine, kCommandLineBytes, a_blQuote ? "\"%s\" " : "%s ", a_szText);
        return true;
    };
    // The program path is always quoted, whatever NOQUOTES says.
    if (!append(a_szPath, true)) {
        return false;
    }
    bool blQuote = (a_lSpawnFlags & OS_SPAWNFLAGS_NOQUOTES) == 0;
    for (size_t i = 0; a_apszArg[i] != nullptr; ++i) {
        // Each argument must fit in 512 units on its own, and then the running total must stay
        // within the line limit.
        if (WideUnits(a_apszArg[i]) > kArgumentUnitsMax || !append(a_apszArg[i], blQuote)) {
            return false;
        }
    }
    return true;
}

uint32_t CreationFlags(int32_t a_lSpawnFlags)
{
    // Normal priority is always set. The other bits only follow the spawn flags.
    uint32_t u32Flags = kCreateNormalPriority;
    if ((a_lSpawnFlags & OS_SPAWNFLAGS_NOWINDOW) != 0) {
        u32Flags |= kCreateNoWindow;
    }
    if ((a_lSpawnFlags & OS_SPAWNFLAGS_NEWCONSOLE) != 0) {
        u32Flags |= kCreateNewConsole;
    }
    if ((a_lSpawnFlags & OS_SPAWNFLAGS_DETACHED) != 0) {
        u32Flags |= kCreateDetached;
    }
    return u32Flags;
}

// No window station can be read here, so the default one stands in.
void DesktopName(int32_t a_lSpawnFlags, char *a_szDesktop, size_t a_sizetDesktop)
{
    // NODESKTOP or SHOWNORMAL leaves the desktop name empty.
    a_szDesktop[0] = '\0';
    if ((a_lSpawnFlags & (OS_SPAWNFLAGS_NODESKTOP | OS_SPAWNFLAGS_SHOWNORMAL)) != 0) {
        return;
    }
    const char *pszForced = OsCfgText(OS_CFGTAG_FORCEDESKTOP);
    // The configured desktop is used only when it is not empty and fits in 64 units. Otherwise the
    // default name below applies.
    if (pszForced[0] != '\0' && WideUnits(pszForced) <= kDesktopUnitsMax) {
        SStrCpy(a_szDesktop, a_sizetDesktop, pszForced);
        return;
    }
    SStrCpy(a_szDesktop, a_sizetDesktop, "WinSta0\\Default");
}

uint32_t StdioOf(int32_t a_lSpawnFlags)
{
    // Only pipes let Read and ReadRaw work. Without them, the child's stdout descriptor stays
    // unset and both readers refuse.
    if ((a_lSpawnFlags & OS_SPAWNFLAGS_STDIO) != 0) {
        return OS_PLATSPAWN_STDIO_PIPES;
    }
    // A Windows child without a console has no standard streams.
    return (a_lSpawnFlags & OS_SPAWNFLAGS_NOWINDOW) != 0 ? OS_PLATSPAWN_STDIO_NULL : OS_PLATSPAWN_STDIO_INHERIT;
}

int64_t Remaining(int64_t a_s64Deadline)
{
    // A negative deadline means no limit and is passed to the wait as -1.
    if (a_s64Deadline < 0) {
        return -1;
    }
    int64_t s64Left = a_s64Deadline - OsPlatMonotonicMs();
    // A passed deadline is clamped to 0, so the wait polls once. A negative value would instead
    // wait without limit.
    return s64Left > 0 ? s64Left : 0;
}

int64_t DeadlineOf(int32_t a_lTimeout)
{
    // For example, a time-out of 500 at monotonic time 10,000 gives a deadline of 10,500.
    // Remaining then reports 300 ms at time 10,200.
    return a_lTimeout < 0 ? -1 : OsPlatMonotonicMs() + a_lTimeout;
}

bool MissingImpl(const COsThreadImpl *a_posthreadimpl)
{
    // Every public method goes through this guard: it logs and the method returns its failure
    // value.
    if (a_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return true;
    }
    return false;
}

} // namespace

void COsThreadSpawn::Init()
{
    // Only the platform child record is set up here. Buffers, handles and the exit code are set by
    // Start and the release paths.
    OsPlatSpawnChildInit(&m_osplatspawnchild);
}

// The child's handle and pipes; one still running is reaped by the sweep
// of a later spawn, kill or the services' stop.
void COsThreadSpawn::ForgetChild()
{
    // The recorded exit code stays. Only the child's handle and its open-stream flags go.
    m_hChild = nullptr;
    // The child is released without being killed.
    OsPlatSpawnRelease(&m_osplatspawnchild);
    m_ablOpen[kStdout] = 0;
    m_ablOpen[kStderr] = 0;
}

// The earlier child's descriptors and event; its buffers stay.
void COsThreadSpawn::ReleaseChild()
{
    ForgetChild();
    // The event is taken out of the atomic before it is closed, so a later load by SpawnInterrupt
    // finds null.
    OsPlatHandleClose(m_hInterrupt.exchange(nullptr));
}

void COsThreadSpawn::FreeLineBuffers()
{
    // Read allocates the buffers again on its next call.
    for (char *&pszLine : m_apszLine) {
        if (pszLine != nullptr) {
            OsMemFree(pszLine, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            pszLine = nullptr;
        }
    }
    m_u32LineSize = 0;
    m_au32LineFill[kStdout] = 0;
    m_au32LineFill[kStderr] = 0;
}

void COsThreadSpawn::Release()
{
    // The child and event go first, then the buffers and the command line, and last the sweep
    // reaps released children that have ended.
    ReleaseChild();
    FreeLineBuffers();
    if (m_pszCommandLine != nullptr) {
        OsMemFree(m_pszCommandLine, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        m_pszCommandLine = nullptr;
    }
    OsPlatSpawnReapReleased();
}

void COsThreadSpawn::NoticeEnd(int32_t a_lExitCode)
{
    // The platform record is kept, so its pipes can still be drained by Read after the end. Only
    // m_hChild is cleared, which makes GetProcess report no child.
    m_u32ExitCode = static_cast<uint32_t>(a_lExitCode);
    m_hChild = nullptr;
}

EOSSTS COsThreadSpawn::Start(int32_t a_lSpawnFlags, const char *a_szProgram, const char *const *a_apszArg,
                             bool a_blTrusted)
{
    // Closing what an earlier child left keeps a restarted child from
    // running the process out of descriptors.
    ReleaseChild();
    // Reaps earlier released children that have ended before another one starts.
    OsPlatSpawnReapReleased();
    // Unread lines of the earlier child are dropped along with their buffers.
    FreeLineBuffers();
    m_u32ExitCode = 0;
    char szPath[kProgramPathSize];
    // A non-zero answer from SStrCpy means the path did not fit in 4096 bytes.
    if (SStrCpy(szPath, sizeof(szPath), a_szProgram) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: a_szProgram is too long...<%s>", a_szProgram);
        return OS_STS_FAIL;
    }
    for (char *psz = szPath; *psz != '\0'; ++psz) {
        if (*psz == '\\') {
            *psz = '/';
        }
    }
    // The arguments end at the first empty one.
    const char *apszArgv[kArgumentsMax + 2] = {szPath};
    // Copying stops at the first null or empty entry. The callers' arrays hold at most 31 entries
    // before a null, so argv always keeps a null at the end.
    for (size_t i = 0; a_apszArg[i] != nullptr && a_apszArg[i][0] != '\0'; ++i) {
        apszArgv[i + 1] = a_apszArg[i];
    }
    // The command-line buffer is allocated once per object and reused by every later spawn.
    if (m_pszCommandLine == nullptr) {
        m_pszCommandLine = static_cast<char *>(OsMemAlloc(kCommandLineBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (m_pszCommandLine == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: OsMemAlloc failed...<%s>", a_szProgram);
            return OS_STS_FAIL;
        }
    }
    // A cut argument would name another file: refuse instead.
    if (!BuildCommandLine(m_pszCommandLine, szPath, apszArgv + 1, a_lSpawnFlags)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: command line too long...<%s>", a_szProgram);
        return OS_STS_FAIL;
    }
    // A checked program starts in the folder its check reached, by the
    // path as given: folding ".." as text could name another folder than
    // the kernel reaches.
    if (a_blTrusted) {
        return Launch(a_lSpawnFlags, szPath, apszArgv, nullptr, a_szProgram, true);
    }
    // The folder keeps its trailing slash: "/opt/x/run" gives "/opt/x/", and "./run" gives "./". A
    // bare name leaves the folder empty.
    char szFolder[kProgramPathSize] = {};
    const char *pszSlash = strrchr(szPath, '/');
    if (pszSlash != nullptr) {
        SStrNcpy(szFolder, sizeof(szFolder), szPath, static_cast<size_t>(pszSlash - szPath) + 1);
    }
    char szExec[kProgramPathSize];
    // The folder becomes the child's before its program is looked up, so a
    // relative program path is made absolute first; a bare name is looked
    // up in PATH.
    EOSSTS eosstsExec = pszSlash != nullptr ? OsFilePathAbsolute(szExec, sizeof(szExec), szPath)
                                            : OsPlatSpawnFind(szPath, szExec, sizeof(szExec));
    // When neither the absolute path nor the PATH lookup succeeds, the program is started by the
    // text as given.
    if (eosstsExec != OS_STS_SUCCESS) {
        SStrCpy(szExec, sizeof(szExec), szPath);
    }
    // Without a folder, the child keeps the parent's working directory.
    return Launch(a_lSpawnFlags, szExec, apszArgv, szFolder[0] != '\0' ? szFolder : nullptr, a_szProgram, false);
}

EOSSTS COsThreadSpawn::Launch(int32_t a_lSpawnFlags, const char *a_szPath, const char *const *a_apszArgv,
                              const char *a_szFolder, const char *a_szProgram, bool a_blTrusted)
{
    int32_t lAttempts = SpawnAttempts(a_lSpawnFlags);
    // Any configured retry count turns on the start check for every attempt.
    if (lAttempts > 0) {
        a_lSpawnFlags |= OS_SPAWNFLAGS_VERIFYSTART;
    } else {
        lAttempts = 1;
    }
    char szDesktop[kDesktopUnitsMax * 3 + 1];
    DesktopName(a_lSpawnFlags, szDesktop, sizeof(szDesktop));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: a_lSpawnFlags...0x%08x", static_cast<unsigned>(a_lSpawnFlags));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: command.........%s", m_pszCommandLine);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: directory.......%s",
                 a_szFolder != nullptr ? a_szFolder : (a_blTrusted ? "(the program's, as checked)" : "(none)"));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: desktop.........%s", szDesktop);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: attributes......0x%08x", CreationFlags(a_lSpawnFlags));
    // There is no console user's token to borrow here, and a regular launch
    // in its place would run the child as the wrong user.
    if (OsThreadGetIntegrityLevel() == 1 ||
        (a_lSpawnFlags & (OS_SPAWNFLAGS_FROMSERVICE | OS_SPAWNFLAGS_XPSERVICE)) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: service launch not available...<%s>", a_szProgram);
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: regular launch");
    uint32_t u32Stdio = StdioOf(a_lSpawnFlags);
    // The interrupt event exists only with pipes. Otherwise m_hInterrupt stays null, since
    // ReleaseChild cleared it.
    if (u32Stdio == OS_PLATSPAWN_STDIO_PIPES) {
        // The arguments follow CreateEventW's manual-reset, initially clear form. Once
        // SpawnInterrupt sets the event, every later wait sees it until the next spawn closes it.
        m_hInterrupt = OsSyncCreateEventW(nullptr, 1, 0, nullptr, __FILE__, __LINE__);
        if (m_hInterrupt.load() == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "CreateEvent failed...");
            return OS_STS_FAIL;
        }
    }
    uint8_t blDetached = (a_lSpawnFlags & OS_SPAWNFLAGS_DETACHED) != 0 ? 1 : 0;
    bool blVerify = (a_lSpawnFlags & OS_SPAWNFLAGS_VERIFYSTART) != 0;
    // A failed start is tried again, and so is a child whose start could
    // not be checked; a child that has already ended did start.
    bool blCreated = false;
    // Each attempt starts from a forgotten child. Only failures that could not change on a retry
    // return early.
    for (int32_t lAttempt = 1; lAttempt <= lAttempts; ++lAttempt) {
        EOSSTS eossts;
        {
            // The hold lasts only for the start call itself.
            COsServicesArgumentsHold osservicesargumentshold;
            eossts = a_blTrusted ? OsPlatSpawnStartTrusted(a_szPath, a_apszArgv, u32Stdio, blDetached,
                                                           &m_osplatspawnchild)
                                 : OsPlatSpawnStart(a_szPath, a_apszArgv, a_szFolder, u32Stdio, blDetached,
                                                    &m_osplatspawnchild);
        }
        // The pipes could not be made, which ends the spawn without further attempts.
        if (eossts == OS_STS_CANNOTMAKE) {
            OS_LOG(OS_LOGLEVEL_ERROR, "CreateNamedPipe failed...");
            ReleaseChild();
            return OS_STS_FAIL;
        }
        // Trying again would meet the same file.
        if (eossts == OS_STS_ACCESSDENIED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: not a program only root or this user can change...<%s>", a_szProgram);
            ReleaseChild();
            return OS_STS_FAIL;
        }
        if (a_blTrusted && eossts == OS_STS_NOTSUPPORTED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: /proc is not mounted, so a checked program cannot be started...<%s>",
                   a_szProgram);
            ReleaseChild();
            return OS_STS_FAIL;
        }
        // Only the last attempt decides whether the final failure line reports a failed start.
        blCreated = eossts == OS_STS_SUCCESS;
        if (blCreated) {
            // m_hChild aliases the handle that m_osplatspawnchild owns. It is never closed on its
            // own.
            m_hChild = m_osplatspawnchild.hProcess;
            // With pipes, both streams count as open until their end of file is read.
            m_ablOpen[kStdout] = m_ablOpen[kStderr] = u32Stdio == OS_PLATSPAWN_STDIO_PIPES ? 1 : 0;
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: dwProcessId.....%u",
                         static_cast<unsigned>(m_osplatspawnchild.u64ProcessId));
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: dwThreadId......%u",
                         static_cast<unsigned>(m_osplatspawnchild.u64ThreadId));
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: hProcess........%p", static_cast<void *>(m_hChild));
            // The one process handle also watches the main thread.
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Spawn: hThread.........%p", static_cast<void *>(m_hChild));
            // Without the check, a started child is success at once.
            if (!blVerify || VerifyStart(a_szProgram)) {
                return OS_STS_SUCCESS;
            }
            OS_LOG(OS_LOGLEVEL_ERROR, "Retry the spawn for...<%s>", a_szProgram);
            // The unchecked child is killed and then forgotten. A later sweep reaps it.
            OsPlatSpawnKill(&m_osplatspawnchild);
            ForgetChild();
            continue;
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: CreateProcessW failed...<%s>", a_szProgram);
        // The retry line is logged only when another attempt follows.
        if (lAttempt < lAttempts) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Retry the spawn for...<%s>", a_szProgram);
        }
    }
    if (!blCreated) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: Failed to spawn...<%s>", a_szProgram);
    }
    if (blVerify) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Retry count exceeded...");
    }
    // Every failing path releases the child and the interrupt event, so no descriptor outlives the
    // failed spawn.
    ReleaseChild();
    return OS_STS_FAIL;
}

// True when the child runs through three short waits or has already ended
// (noticed, not started again); false when a wait on it failed.
bool COsThreadSpawn::VerifyStart(const char *a_szProgram)
{
    for (int lWait = 1; lWait <= kVerifyWaits; ++lWait) {
        int32_t lExitCode = 0;
        // Each wait lasts 10 ms. A time-out means the child is still running.
        EOSSTS eossts = OsPlatSpawnWaitEnd(&m_osplatspawnchild, kVerifyWaitMs, &lExitCode);
        if (eossts == OS_STS_SUCCESS) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "WAIT_OBJECT_0...%u <%s>", static_cast<unsigned>(lWait), a_szProgram);
            // An ended child did start. Its exit code is recorded and m_hChild cleared, and Launch
            // still returns success.
            NoticeEnd(lExitCode);
            return true;
        }
        // Any other status fails the check, and Launch kills the child and tries again.
        if (eossts != OS_STS_TIMEOUT) {
            OS_LOG(OS_LOGLEVEL_ERROR, "WAIT_FAILED...<%s>", a_szProgram);
            return false;
        }
        OsSleep(kVerifySleepMs);
    }
    // The child survived every wait, about 90 ms.
    return true;
}

OsPlatHandle *COsThreadSpawn::GetProcess()
{
    if (m_hChild == nullptr) {
        return nullptr;
    }
    int32_t lExitCode = 0;
    // A zero wait only polls. A child found ended gets its exit code recorded and is reported as
    // none from then on.
    if (OsPlatSpawnWaitEnd(&m_osplatspawnchild, 0, &lExitCode) == OS_STS_SUCCESS) {
        NoticeEnd(lExitCode);
    }
    return m_hChild;
}

EOSSTS COsThreadSpawn::Wait(int32_t a_lTimeout)
{
    if (m_hChild == nullptr) {
        return OS_STS_SUCCESS;
    }
    int32_t lExitCode = 0;
    EOSSTS eossts = OsPlatSpawnWaitEnd(&m_osplatspawnchild, a_lTimeout, &lExitCode);
    if (eossts == OS_STS_SUCCESS) {
        NoticeEnd(lExitCode);
        return OS_STS_SUCCESS;
    }
    // Any status other than end or time-out becomes 1.
    return eossts == OS_STS_TIMEOUT ? OS_STS_TIMEOUT : OS_STS_FAIL;
}

uint32_t COsThreadSpawn::Kill(int32_t a_lTimeout)
{
    // The sweep runs first, even when there is no child to kill.
    OsPlatSpawnReapReleased();
    if (m_hChild == nullptr) {
        return 0;
    }
    // Forgotten whatever the wait says; a child still running is reaped
    // once it ends by a later spawn, kill or the services' stop.
    m_hChild = nullptr;
    OsPlatSpawnKill(&m_osplatspawnchild);
    int32_t lExitCode = 0;
    // A failed wait gives kWaitFailed. No exit code is recorded on any path.
    switch (OsPlatSpawnWaitEnd(&m_osplatspawnchild, a_lTimeout, &lExitCode)) {
    case OS_STS_SUCCESS: return 0;
    case OS_STS_TIMEOUT: return OS_THREAD_SPAWNKILL_TIMEOUT;
    default: return kWaitFailed;
    }
}

bool COsThreadSpawn::HasLine(int a_lStream) const
{
    // The search covers only filled bytes, so stale bytes past the fill cannot count as a line
    // feed.
    return m_apszLine[a_lStream] != nullptr &&
           memchr(m_apszLine[a_lStream], '\n', m_au32LineFill[a_lStream]) != nullptr;
}

// The line stays buffered when it does not fit with its terminator.
EOSSTS COsThreadSpawn::HandOutLine(int a_lStream, char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length)
{
    char *pszLine = m_apszLine[a_lStream];
    uint32_t &u32Fill = m_au32LineFill[a_lStream];
    // Callers check HasLine first, so a line feed is always found.
    auto pszFeed = static_cast<const char *>(memchr(pszLine, '\n', u32Fill));
    // The length includes the line feed. For example, with "ab\ncd" and fill 5, the length is 3;
    // the caller's buffer needs at least 4 bytes, and afterwards "cd" stays with fill 2.
    uint32_t u32Length = static_cast<uint32_t>(pszFeed - pszLine) + 1;
    // A length equal to the size is refused, since the terminator needs one more byte.
    if (u32Length >= a_u32Size) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Buffer is too small...%u %u", static_cast<unsigned>(u32Length),
               static_cast<unsigned>(a_u32Size));
        return OS_STS_FAIL;
    }
    // The terminator is the zero byte Read cleared into the caller's buffer before this call.
    memcpy(a_szBuffer, pszLine, u32Length);
    // The rest of the buffer moves to the front, so the next line starts at offset 0.
    memmove(pszLine, pszLine + u32Length, u32Fill - u32Length);
    u32Fill -= u32Length;
    // The tail past the fill is zeroed, so the buffer holds only the remaining bytes.
    memset(pszLine + u32Fill, 0, m_u32LineSize - u32Fill);
    if (a_pu32Length != nullptr) {
        *a_pu32Length = u32Length;
    }
    return OS_STS_SUCCESS;
}

// Appends what the stream holds to its line buffer; an end of file drops it
// from the waits, since it would wake every poll from then on.
EOSSTS COsThreadSpawn::Collect(int a_lStream, uint8_t *a_pblGot)
{
    int lFd = a_lStream == kStdout ? m_osplatspawnchild.lStdout : m_osplatspawnchild.lStderr;
    uint32_t &u32Fill = m_au32LineFill[a_lStream];
    size_t sizetRead = 0;
    // The read goes into the free space after the fill. Read drops a full buffer before calling,
    // so that space is never 0.
    switch (OsPlatSpawnReadPipe(lFd, m_apszLine[a_lStream] + u32Fill, m_u32LineSize - u32Fill, &sizetRead)) {
    case OS_STS_SUCCESS:
        u32Fill += static_cast<uint32_t>(sizetRead);
        *a_pblGot = 1;
        return OS_STS_SUCCESS;
    case OS_STS_NOMORE:
        m_ablOpen[a_lStream] = 0;
        return OS_STS_SUCCESS;
    // Nothing to read yet is not an error: the caller waits again.
    case OS_STS_TIMEOUT:
        return OS_STS_SUCCESS;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "ReadFile failed...");
        return OS_STS_FAIL;
    }
}

EOSSTS COsThreadSpawn::WaitForOutput(int64_t a_s64Deadline)
{
    uint32_t u32Ready = 0;
    // Only streams still open are watched, together with the interrupt event's descriptor.
    EOSSTS eossts = OsPlatSpawnWaitReady(&m_osplatspawnchild, m_ablOpen[kStdout], m_ablOpen[kStderr],
                                         OsPlatHandleGetFd(m_hInterrupt.load()), Remaining(a_s64Deadline), &u32Ready);
    if (eossts != OS_STS_SUCCESS) {
        // Statuses other than a time-out become 1.
        return eossts == OS_STS_TIMEOUT ? OS_STS_TIMEOUT : OS_STS_FAIL;
    }
    uint8_t blGot = 0;
    switch (u32Ready) {
    case OS_PLATSPAWN_READY_STDOUT: return Collect(kStdout, &blGot);
    case OS_PLATSPAWN_READY_STDERR: return Collect(kStderr, &blGot);
    case OS_PLATSPAWN_READY_EVENT: return OS_STS_CANCELLED;
    // Any other ready code, such as the child's end, falls through to draining both streams.
    default: break;
    }
    // The child's last output may still wait in the pipes.
    for (int lStream : {kStdout, kStderr}) {
        if (m_ablOpen[lStream] != 0 && Collect(lStream, &blGot) != OS_STS_SUCCESS) {
            return OS_STS_FAIL;
        }
    }
    // New bytes send Read round again to look for a whole line.
    if (blGot != 0) {
        return OS_STS_SUCCESS;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Our process died...");
    // Bytes left without a line feed are not handed out.
    return OS_STS_PROCESSDIED;
}

EOSSTS COsThreadSpawn::Read(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_lTimeout)
{
    if (a_szBuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SpawnRead: a_szBuffer is NULL...");
        return OS_STS_FAIL;
    }
    // The deadline is fixed once, so repeated rounds never stretch the caller's time-out.
    int64_t s64Deadline = DeadlineOf(a_lTimeout);
    for (;;) {
        if (a_pu32Length != nullptr) {
            *a_pu32Length = 0;
        }
        // The buffers are allocated once, on the first read after they were freed.
        for (char *&pszLine : m_apszLine) {
            if (pszLine == nullptr) {
                pszLine = static_cast<char *>(OsMemAlloc(kLineBufferSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
            }
            if (pszLine == nullptr) {
                OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
                return OS_STS_FAIL;
            }
        }
        m_u32LineSize = kLineBufferSize;
        // The caller's buffer is cleared so the line copied into it ends with a zero byte.
        memset(a_szBuffer, 0, a_u32Size);
        // Buffered output lines go before error lines.
        for (int lStream : {kStdout, kStderr}) {
            if (HasLine(lStream)) {
                return HandOutLine(lStream, a_szBuffer, a_u32Size, a_pu32Length);
            }
        }
        // Lines already buffered are handed out before this check, so they stay readable after the
        // pipes are gone.
        if (m_osplatspawnchild.hProcess == nullptr || m_osplatspawnchild.lStdout < 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Not set up for standard io...");
            return OS_STS_FAIL;
        }
        // A full buffer without a line feed could take no more: its bytes are
        // dropped rather than read with no room, which would spin.
        for (int lStream : {kStdout, kStderr}) {
            if (m_au32LineFill[lStream] == m_u32LineSize) {
                OS_LOG(OS_LOGLEVEL_ERROR, "Buffer is too small...%u %u", static_cast<unsigned>(m_u32LineSize),
                       static_cast<unsigned>(a_u32Size));
                // Only the full stream is dropped, and this call fails. The next call reads on.
                m_au32LineFill[lStream] = 0;
                memset(m_apszLine[lStream], 0, m_u32LineSize);
                return OS_STS_FAIL;
            }
        }
        // After each successful wait, the loop looks for a whole line again.
        EOSSTS eossts = WaitForOutput(s64Deadline);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
}

// One ready stream per call: two reads into one buffer would write the
// same bytes.
EOSSTS COsThreadSpawn::ReadRaw(char *a_pchBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout)
{
    if (a_pu32Read != nullptr) {
        *a_pu32Read = 0;
    }
    // Without pipes, there is nothing to read.
    if (m_osplatspawnchild.hProcess == nullptr || m_osplatspawnchild.lStdout < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Not set up for standard io...");
        return OS_STS_FAIL;
    }
    // An empty buffer is refused, since a zero-sized pipe read would tell nothing.
    if (a_pchBuffer == nullptr || a_u32Size == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Buffer is too small...%u %u", 1U, static_cast<unsigned>(a_u32Size));
        return OS_STS_FAIL;
    }
    int64_t s64Deadline = DeadlineOf(a_lTimeout);
    for (;;) {
        uint32_t u32Ready = 0;
        EOSSTS eossts = OsPlatSpawnWaitReady(&m_osplatspawnchild, m_ablOpen[kStdout], m_ablOpen[kStderr],
                                             OsPlatHandleGetFd(m_hInterrupt.load()), Remaining(s64Deadline),
                                             &u32Ready);
        if (eossts != OS_STS_SUCCESS) {
            return eossts == OS_STS_TIMEOUT ? OS_STS_TIMEOUT : OS_STS_FAIL;
        }
        if (u32Ready == OS_PLATSPAWN_READY_EVENT) {
            return OS_STS_CANCELLED;
        }
        // Once the child has ended, both open streams are read, so output still in the pipes is
        // delivered.
        bool blEnded = u32Ready == OS_PLATSPAWN_READY_ENDED;
        for (int lStream : {kStdout, kStderr}) {
            if (m_ablOpen[lStream] == 0 || (!blEnded && static_cast<int>(u32Ready) != lStream)) {
                continue;
            }
            int lFd = lStream == kStdout ? m_osplatspawnchild.lStdout : m_osplatspawnchild.lStderr;
            size_t sizetRead = 0;
            // Each read fills the caller's buffer from the start. The first success returns at
            // once.
            eossts = OsPlatSpawnReadPipe(lFd, a_pchBuffer, a_u32Size, &sizetRead);
            if (eossts == OS_STS_SUCCESS) {
                if (a_pu32Read != nullptr) {
                    *a_pu32Read = static_cast<uint32_t>(sizetRead);
                }
                return OS_STS_SUCCESS;
            }
            // An end of file closes the stream. A time-out moves on to the next stream or the next
            // wait.
            if (eossts == OS_STS_NOMORE) {
                m_ablOpen[lStream] = 0;
            } else if (eossts != OS_STS_TIMEOUT) {
                OS_LOG(OS_LOGLEVEL_ERROR, "ReadFile failed...");
                return OS_STS_FAIL;
            }
        }
        // The child has ended and neither stream delivered anything.
        if (blEnded) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Our process died...");
            return OS_STS_PROCESSDIED;
        }
    }
}

EOSSTS COsThread::Spawn(int32_t a_lSpawnFlags, const char *a_szProgram, const char *a_szArg0, ...)
{
    if (MissingImpl(m_posthreadimpl)) {
        return OS_STS_FAIL;
    }
    if (a_szProgram == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: a_szProgram is NULL...");
        return OS_STS_FAIL;
    }
    if (a_szArg0 == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: a_szArg0 is NULL...");
        return OS_STS_FAIL;
    }
    // Only a running child blocks a new spawn. An ended one is replaced.
    if (SpawnGetProcess() != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: This object already has something spawned...");
        return OS_STS_FAIL;
    }
    // The array is zero-filled, so entry 31 stays null even when 31 arguments are taken.
    const char *apszArg[kArgumentsMax + 1] = {};
    va_list valist;
    // Collection starts after a_szArg0, which is not passed on. A list longer than 31 is cut at
    // that count.
    va_start(valist, a_szArg0);
    for (size_t i = 0; i < kArgumentsMax; ++i) {
        apszArg[i] = va_arg(valist, const char *);
        if (apszArg[i] == nullptr) {
            break;
        }
    }
    va_end(valist);
    return m_posthreadimpl->m_osthreadspawn.Start(a_lSpawnFlags, a_szProgram, apszArg, false);
}

EOSSTS COsThread::SpawnTrusted(int32_t a_lSpawnFlags, const char *a_szProgram, const char *const *a_apszArg)
{
    if (MissingImpl(m_posthreadimpl)) {
        return OS_STS_FAIL;
    }
    // Only an absolute path is accepted, so the check starts at the root.
    if (a_szProgram == nullptr || a_szProgram[0] != '/' || a_apszArg == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: a full program path and an argument list are needed...");
        return OS_STS_FAIL;
    }
    if (SpawnGetProcess() != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Spawn: This object already has something spawned...");
        return OS_STS_FAIL;
    }
    const char *apszArg[kArgumentsMax + 1] = {};
    // At most 31 arguments are copied. The rest of the caller's list is ignored.
    for (size_t i = 0; i < kArgumentsMax && a_apszArg[i] != nullptr; ++i) {
        apszArg[i] = a_apszArg[i];
    }
    return m_posthreadimpl->m_osthreadspawn.Start(a_lSpawnFlags, a_szProgram, apszArg, true);
}

EOSSTS COsThread::SpawnRead(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_lTimeout)
{
    if (MissingImpl(m_posthreadimpl)) {
        return OS_STS_FAIL;
    }
    return m_posthreadimpl->m_osthreadspawn.Read(a_szBuffer, a_u32Size, a_pu32Length, a_lTimeout);
}

EOSSTS COsThread::SpawnReadRaw(char *a_pchBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout)
{
    if (MissingImpl(m_posthreadimpl)) {
        return OS_STS_FAIL;
    }
    return m_posthreadimpl->m_osthreadspawn.ReadRaw(a_pchBuffer, a_u32Size, a_pu32Read, a_lTimeout);
}

void COsThread::SpawnInterrupt()
{
    if (MissingImpl(m_posthreadimpl)) {
        return;
    }
    // The event is loaded once. Before the first spawn with pipes there is none, and the call does
    // nothing.
    OsPlatHandle *hInterrupt = m_posthreadimpl->m_osthreadspawn.m_hInterrupt.load();
    if (hInterrupt != nullptr) {
        OsPlatHandleSetEvent(hInterrupt);
    }
}

uint32_t COsThread::SpawnKill(int32_t a_lTimeout)
{
    if (MissingImpl(m_posthreadimpl)) {
        return 0;
    }
    return m_posthreadimpl->m_osthreadspawn.Kill(a_lTimeout);
}

EOSSTS COsThread::SpawnWait(int32_t a_lTimeout)
{
    if (MissingImpl(m_posthreadimpl)) {
        return OS_STS_FAIL;
    }
    return m_posthreadimpl->m_osthreadspawn.Wait(a_lTimeout);
}

OsPlatHandle *COsThread::SpawnGetProcess()
{
    if (MissingImpl(m_posthreadimpl)) {
        return nullptr;
    }
    return m_posthreadimpl->m_osthreadspawn.GetProcess();
}

bool COsThread::SpawnIsRunning()
{
    return SpawnGetProcess() != nullptr;
}

uint32_t COsThread::SpawnGetExitCode()
{
    if (MissingImpl(m_posthreadimpl)) {
        return 0;
    }
    // Start resets the exit code to 0. NoticeEnd sets it when an end is noticed; Kill leaves it as
    // it is.
    return m_posthreadimpl->m_osthreadspawn.m_u32ExitCode;
}

uint64_t OsThreadGetProcessId()
{
    return OsPlatGetCurrentProcessId();
}

EOSSTS OsThreadFindProcess(const char *a_szNames, uint8_t a_blService, uint64_t *a_pu64Ids, uint32_t a_u32Count,
                           const char *a_szUser)
{
    if (a_szNames == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szName is null...");
        return OS_STS_FAIL;
    }
    if (a_pu64Ids != nullptr) {
        // The whole caller array is cleared, even when the service flag later limits the search to
        // one id.
        memset(a_pu64Ids, 0, a_u32Count * sizeof(*a_pu64Ids));
    }
    // No service manager here: a service is found as a running program.
    if (a_blService != 0) {
        // Only one id is stored for a service, because only one program instance stands for it.
        a_u32Count = a_u32Count > 0 ? 1 : 0;
    }
    // With no room the walk still looks for one match.
    uint32_t u32Limit = a_u32Count > 0 ? a_u32Count : 1;
    uint64_t *pu64Ids = a_u32Count > 0 ? a_pu64Ids : nullptr;
    char aszName[OS_PLAT_PROCESS_NAMES][OS_PLAT_PROCESS_NAME_MAX + 1] = {};
    OsPlatProcessQuery query{};
    const char *pszNext = a_szNames;
    // Names beyond OS_PLAT_PROCESS_NAMES are ignored.
    for (size_t i = 0; i < OS_PLAT_PROCESS_NAMES && pszNext != nullptr; ++i) {
        const char *pszBar = strchr(pszNext, '|');
        size_t sizetName = pszBar != nullptr ? static_cast<size_t>(pszBar - pszNext) : strlen(pszNext);
        char szGiven[kProgramPathSize] = {};
        // Each name is cut to the buffer size before its file part is taken.
        SStrNcpy(szGiven, sizeof(szGiven), pszNext, sizetName < sizeof(szGiven) ? sizetName : sizeof(szGiven) - 1);
        const char *pszFile = szGiven;
        // Only the text after the last '/' or '\' is kept. For example, "C:\apps\Tool.EXE" becomes
        // "Tool.EXE", then "tool.exe", then "tool".
        for (const char *psz = szGiven; *psz != '\0'; ++psz) {
            if (*psz == '/' || *psz == '\\') {
                pszFile = psz + 1;
            }
        }
        SStrNcpy(aszName[i], sizeof(aszName[i]), pszFile, OS_PLAT_PROCESS_NAME_MAX);
        StrLower(aszName[i]);
        // Programs carry no ".exe" here.
        size_t sizetFile = strlen(aszName[i]);
        // More than four characters are needed, so a name that is exactly ".exe" stays as it is.
        if (sizetFile > 4 && strcmp(aszName[i] + sizetFile - 4, ".exe") == 0) {
            aszName[i][sizetFile - 4] = '\0';
        }
        // The query points into this function's table, which lives until the search below returns.
        query.aszName[i] = aszName[i];
        pszNext = pszBar != nullptr ? pszBar + 1 : nullptr;
    }
    char szAbsolute[kProgramPathSize];
    // The whole names text, bars included, is made absolute, not each name on its own.
    if (strpbrk(a_szNames, "/\\") != nullptr) {
        if (OsFilePathAbsolute(szAbsolute, sizeof(szAbsolute), a_szNames) != OS_STS_SUCCESS) {
            return OS_STS_FAIL;
        }
        query.szPath = szAbsolute;
    }
    // A null user name leaves the user out of the match.
    query.szUser = a_szUser;
    // Success needs at least one match, whether or not any id could be stored.
    return OsPlatProcessFind(&query, pu64Ids, u32Limit) > 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

int32_t OsThreadGetIntegrityLevel()
{
    int32_t lIntegrity = s_lIntegrity.load();
    if (lIntegrity == 0) {
        // Root gives high; any other user gives medium.
        lIntegrity = OsPlatProcessIsRoot() ? kIntegrityHigh : kIntegrityMedium;
        // Concurrent first calls store the same value, so the race is harmless.
        s_lIntegrity = lIntegrity;
    }
    return lIntegrity;
}

int64_t OsThreadGetProcessStartTime(uint64_t a_u64ProcessId, int32_t)
{
    // The unused second argument is not forwarded. A process id of 0 asks for this process.
    return OsPlatProcessStartTime(a_u64ProcessId);
}

bool OsThreadIsWow64()
{
    return false;
}

EOSSTS OsThreadSuspend(uint8_t, uint32_t)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "OsThreadSuspend: not available...");
    return OS_STS_FAIL;
}

void OsThreadTerminateStatic()
{
    // Reaps released children that have ended, then clears the cache so the next integrity query
    // computes its answer again.
    OsPlatSpawnReapReleased();
    s_lIntegrity = 0;
}
