/*
 * Carries log lines from client processes to one collector process over a loopback TCP connection,
 * and appends each stream to the file the stream names. A client reads the collector file for an
 * address and port, connects, and sends one header naming its log file followed by raw lines; a
 * final 0 byte ends the stream. A server runs a "LogAccept" thread that binds, publishes the
 * collector file while holding a lock byte in it, and accepts connections. Each connection gets a
 * record in a COsLnk list and its own "Log" thread, which parses the header, checks the path and
 * appends. The flags in each record pass between threads with release and acquire order, and Stop
 * ends the accept thread before the connection threads.
 */
#include "os_coslogcollector.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio.h"
#include "fileops.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosxmltext.h"
#include "peercred.h"
#include "perfcounter.h"
#include "thread.h"

namespace {

constexpr size_t SIZET_ADDRESS = 256;
constexpr size_t SIZET_PORT = 16;
constexpr size_t SIZET_FILETEXT = 256;
// Holds the first message Send builds: the fixed tags around a path that Send cuts at 511
// characters.
constexpr size_t SIZET_HEADER = OS_LOGCOLLECTOR_PATH + 64;
constexpr uint32_t U32_CHUNK = 16;
// StartClient makes up to this many connects, each with the time-out below and a pause after every
// failed one.
constexpr int32_t L_CONNECTTRIES = 4;
constexpr uint32_t U32_CONNECTPAUSE = 100;
constexpr int32_t L_CONNECTTIMEOUT = 1000;
// A collector that stops reading must not hold the line lock for long.
constexpr int32_t L_SENDTIMEOUT = 1000;
// Sweep stops only threads that have already published blDone, so its wait can be far shorter than
// the one Stop uses.
constexpr int32_t L_SWEEPSTOP = 5000;
constexpr int32_t L_STOPWAIT = 70000;
constexpr uint32_t U32_STOPPAUSE = 1000;
// Far behind the text, so that holding it never refuses a client's read.
constexpr uint32_t U32_LOCKOFFSET = 0x100000;
// A client stays connected while its process runs and may be quiet for
// long; an hour idle costs it only its fall-back to its own file.
constexpr OsLogCollectorLimits OSLIMITS_DEFAULT = {64, uint64_t{1} << 30, 10000, 3600000};
// Lives in the shared common folder that CollectorFilePath reads from the configuration.
constexpr const char *SZ_FILENAME = "logcollector.txt";
// Marks the end of the first message; only the bytes up to it are searched for the file name.
constexpr const char *SZ_HEADEREND = "</log>";

// Raised only once the accept thread has started and lowered in StopServer, so
// OsLogCollectorServerRunning reports servers that Start actually launched.
std::atomic<int32_t> s_lServers{0};

} // namespace

// Each object works either as a client or as a server, never as both; a non-empty m_szLogFile
// chooses the client in Start.
class COsLogCollectorImpl {
public:
    // Starts as the loopback default; a client overwrites it with the address taken from the
    // collector file.
    char m_szAddress[SIZET_ADDRESS];
    // The server overwrites it with the port actually bound, so a "0" given to SetPort ends up as
    // the port the system chose, and that is the port written to the file.
    char m_szPort[SIZET_PORT];
    char m_szLogFile[OS_LOGCOLLECTOR_PATH];
    // The "LogAccept" thread; StopServer uses a null value here to tell that no server runs.
    COsThread *m_posthread;
    // Set by StopServer to end the accept thread's Accept wait.
    COsSync *m_possync;
    // Holds one LogCollectorConnection record per accepted connection; it is touched only between
    // GetFirst or AddAndLock and Unlock.
    COsLnk *m_poslnk;
    // The client's connection; null when Start failed or after StopClient.
    COsSocket *m_possocket;
    // Stays 0 until a header has gone out in full, so only the first successful Send carries it.
    uint8_t m_blHeaderSent;
    OsLogCollectorLimits m_limits;
};

namespace {

// One connection. The list hands out pointers into nodes that never move,
// so "Log" keeps using its own record; the flags are shared with LogAccept.
struct LogCollectorConnection {
    // Lets the "Log" thread read the limits of the collector that owns it.
    COsLogCollectorImpl *poslogcollectorimpl;
    COsThread *posthread;
    COsSocket *possocket;
    // StopConnections sets this event to end a Read that is waiting in Receive.
    COsSync *possync;
    // Opened only after the header has named an allowed path, and closed by the thread itself.
    OsPlatFile osplatfile;
    // AcceptOne spins until this is raised, so every "Log" thread has begun before the next Accept
    // starts.
    uint8_t blTakenOver;
    uint8_t blDone; // the "Log" thread's last act
    uint8_t blNamed; // szLogFile is set
    char szLogFile[OS_LOGCOLLECTOR_PATH];
};

// A flag one thread raises once for another to see, with what came before.
void PublishFlag(uint8_t *a_pu8Flag)
{
    // The release store pairs with the acquire load in FlagPublished, so a reader that sees 1 also
    // sees what was written before, such as szLogFile ahead of blNamed.
    std::atomic_ref<uint8_t>(*a_pu8Flag).store(1, std::memory_order_release);
}

// Reads with acquire order; a record whose flag is still 0 must be treated as busy.
bool FlagPublished(uint8_t *a_pu8Flag)
{
    return std::atomic_ref<uint8_t>(*a_pu8Flag).load(std::memory_order_acquire) != 0;
}

// Copies only when the whole source and its terminator fit, so a 16-byte buffer refuses a
// 16-character source; on refusal the destination is left empty.
bool CopyBounded(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    size_t sizetSrc = strnlen(a_szSrc, a_sizetDst);
    if (sizetSrc >= a_sizetDst) {
        a_szDst[0] = '\0';
        return false;
    }
    memcpy(a_szDst, a_szSrc, sizetSrc + 1);
    return true;
}

// Builds "<shared folder>/logcollector.txt"; fails when the folder setting is empty or when
// snprintf reports a length the buffer could not hold.
bool CollectorFilePath(char *a_szPath, size_t a_sizetPath)
{
    const char *szFolder = OsCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
    if (szFolder[0] == '\0') {
        return false;
    }
    int lLength = snprintf(a_szPath, a_sizetPath, "%s/%s", szFolder, SZ_FILENAME);
    return lLength > 0 && static_cast<size_t>(lLength) < a_sizetPath;
}

// Accepts only dotted IPv4 text in 127.x.x.x, so a client connects only within this machine.
bool IsLoopbackAddress(const char *a_szAddress)
{
    uint8_t au8Address[4];
    return OsSocketInetPton(2, a_szAddress, au8Address) == 1 && au8Address[0] == 127;
}

// Needs one to five digits and a value from 1 to 65535, so "0" and "65536" fail while "00080"
// passes as 80.
bool IsPortText(const char *a_szPort)
{
    if (a_szPort[0] == '\0' || strspn(a_szPort, "0123456789") != strlen(a_szPort) || strlen(a_szPort) > 5) {
        return false;
    }
    long lPort = strtol(a_szPort, nullptr, 10);
    return lPort >= 1 && lPort <= 65535;
}

// ---- client ----

// The live collector's address and port from its file; a file nobody
// holds locked is stale and removed.
bool ReadCollectorFile(COsLogCollectorImpl *a_pimpl)
{
    char szPath[OS_LOGCOLLECTOR_PATH];
    if (!CollectorFilePath(szPath, sizeof(szPath)) || !OsPlatFileIsOwnersOnly(szPath)) {
        return false;
    }
    COsFile osfile;
    if (osfile.Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) !=
        OS_STS_SUCCESS) {
        return false;
    }
    // A successful lock test means no live collector holds the byte, so the file is left over from
    // a stopped server and is removed.
    if (osfile.LockTest(U32_LOCKOFFSET, 1) == OS_STS_SUCCESS) {
        osfile.Close();
        OsPlatFileRemove(szPath);
        return false;
    }
    // The extra zeroed byte keeps the text terminated even when the read fills all 256 bytes.
    char szText[SIZET_FILETEXT + 1] = {};
    uint32_t u32Read = 0;
    EOSSTS eossts = osfile.Read(szText, SIZET_FILETEXT, &u32Read);
    osfile.Close();
    if (eossts != OS_STS_SUCCESS) {
        return false;
    }
    char szAddress[SIZET_ADDRESS];
    char szPort[SIZET_PORT];
    // Both tags must be present and pass the loopback and port checks; on any failure the object
    // keeps its previous address and port.
    if (!OsXmlGetTagValue(szText, "<ip>", "</ip>", szAddress, sizeof(szAddress), false) ||
        !OsXmlGetTagValue(szText, "<port>", "</port>", szPort, sizeof(szPort), false) ||
        !IsLoopbackAddress(szAddress) || !IsPortText(szPort)) {
        return false;
    }
    // Copies only after every check has passed, so a failed read never leaves a mix of old and new
    // values.
    memcpy(a_pimpl->m_szAddress, szAddress, sizeof(szAddress));
    memcpy(a_pimpl->m_szPort, szPort, sizeof(szPort));
    return true;
}

bool StartClient(COsLogCollectorImpl *a_pimpl)
{
    if (!ReadCollectorFile(a_pimpl)) {
        return false;
    }
    COsSocket *possocket = new (std::nothrow) COsSocket();
    if (possocket == nullptr) {
        return false;
    }
    // Only a connected socket is kept in m_possocket; after the last failed try it is deleted and
    // Start reports false.
    for (int32_t lTry = 0; lTry < L_CONNECTTRIES; ++lTry) {
        if (possocket->Connect(a_pimpl->m_szAddress, a_pimpl->m_szPort, "log", 0, 0, L_CONNECTTIMEOUT, false, true,
                               OS_SOCKETTLS_NONE) == OS_STS_SUCCESS) {
            a_pimpl->m_possocket = possocket;
            return true;
        }
        OsPlatSleep(U32_CONNECTPAUSE);
    }
    delete possocket;
    return false;
}

// True when every byte went within the send time-out.
bool SendWhole(COsSocket *a_possocket, const void *a_pvData, uint32_t a_u32Length)
{
    // A partial write counts as a failure, and Send then returns false to its caller.
    uint32_t u32Written = 0;
    return a_possocket->Write(a_pvData, a_u32Length, &u32Written, L_SENDTIMEOUT, 0, false) == OS_STS_SUCCESS &&
           u32Written == a_u32Length;
}

// The server never writes back, so anything to read means it has gone; a
// line sent into a dead connection would be lost without a word.
bool PeerGone(COsSocket *a_possocket)
{
    char ch = 0;
    uint32_t u32Read = 0;
    // A read with no wait: data, an end of stream or an error all differ from the time-out and so
    // count as the server being gone.
    return a_possocket->Read(&ch, 1, &u32Read, 0, 0, nullptr, nullptr, true) != OS_STS_TIMEOUT;
}

void StopClient(COsLogCollectorImpl *a_pimpl)
{
    if (a_pimpl->m_possocket == nullptr) {
        return;
    }
    // The 0 byte makes the server's reader mark the stream as ended, so it stops without waiting
    // out its idle time.
    const char chEnd = '\0';
    SendWhole(a_pimpl->m_possocket, &chEnd, 1);
    // No drain: it would read the configuration, which the services stop
    // deletes before the log. Nothing comes back, so the close loses nothing.
    a_pimpl->m_possocket->Disconnect(false);
    delete a_pimpl->m_possocket;
    a_pimpl->m_possocket = nullptr;
}

// ---- server: the reader's checks ----

bool HasBadPart(const char *a_szPath)
{
    // Control characters and DEL anywhere refuse the path.
    for (const char *psz = a_szPath; *psz != '\0'; ++psz) {
        if (static_cast<unsigned char>(*psz) < 0x20 || *psz == 0x7f) {
            return true;
        }
    }
    // Each part after a slash is checked, so "/r/./x.log" and "/r/../x.log" are refused; the first
    // step skips the leading slash that OsLogCollectorPathAllowed requires.
    const char *pszPart = a_szPath;
    while (pszPart != nullptr) {
        ++pszPart;
        const char *pszEnd = strchr(pszPart, '/');
        size_t sizetPart = pszEnd != nullptr ? static_cast<size_t>(pszEnd - pszPart) : strlen(pszPart);
        if ((sizetPart == 1 && pszPart[0] == '.') || (sizetPart == 2 && pszPart[0] == '.' && pszPart[1] == '.')) {
            return true;
        }
        pszPart = pszEnd;
    }
    return false;
}

// Trailing slashes of the root are trimmed and the path must continue with a slash, so root
// "/data/" admits "/data/x.log" but not "/database/x.log"; a null or empty root admits nothing.
bool IsBelow(const char *a_szPath, const char *a_szRoot)
{
    if (a_szRoot == nullptr || a_szRoot[0] == '\0') {
        return false;
    }
    size_t sizetRoot = strlen(a_szRoot);
    while (sizetRoot > 1 && a_szRoot[sizetRoot - 1] == '/') {
        --sizetRoot;
    }
    return strncmp(a_szPath, a_szRoot, sizetRoot) == 0 && a_szPath[sizetRoot] == '/';
}

// The root a_szPath lies below, by its length.
size_t RootLength(const char *a_szPath, const char *a_szRoot, const char *a_szRootShared)
{
    // Falls back to the shared root without testing it, since OsLogCollectorPathAllowed has
    // already required the path to lie below one of the two roots.
    const char *szRoot = IsBelow(a_szPath, a_szRoot) ? a_szRoot : a_szRootShared;
    size_t sizetRoot = strlen(szRoot);
    while (sizetRoot > 1 && szRoot[sizetRoot - 1] == '/') {
        --sizetRoot;
    }
    return sizetRoot;
}

} // namespace

bool OsLogCollectorPathAllowed(const char *a_szPath, const char *a_szRoot, const char *a_szRootShared)
{
    size_t sizetPath = strnlen(a_szPath, OS_LOGCOLLECTOR_PATH);
    // The length test keeps the ".log" comparison inside the string; the path must also be
    // absolute and shorter than the buffer.
    if (sizetPath == 0 || sizetPath >= OS_LOGCOLLECTOR_PATH || a_szPath[0] != '/' || sizetPath < 5 ||
        strcmp(a_szPath + sizetPath - 4, ".log") != 0 || HasBadPart(a_szPath)) {
        return false;
    }
    return IsBelow(a_szPath, a_szRoot) || IsBelow(a_szPath, a_szRootShared);
}

// Until the header is done, reads append after u32Used so the header can span several reads;
// afterwards every read starts at the buffer's head, because its bytes go straight to the file.
// With 100 bytes held, the space is the buffer size minus 101.
char *OsLogCollectorReaderSpace(OsLogCollectorReader *a_posreader, uint32_t *a_pu32Space)
{
    // One byte stays free for the terminator the first message's search needs.
    uint32_t u32At = a_posreader->blHeaderDone ? 0 : a_posreader->u32Used;
    *a_pu32Space = OS_LOGCOLLECTOR_BUFFER - 1 - u32At;
    return a_posreader->pchBuffer + u32At;
}

namespace {

EOSSTS TakeHeader(OsLogCollectorReader *a_posreader, const char *a_szRoot, const char *a_szRootShared,
                  const char **a_ppchWrite, uint32_t *a_pu32Write)
{
    char *pchBuffer = a_posreader->pchBuffer;
    // Uses the byte that ReaderSpace keeps free, so the terminator never lands past the buffer.
    pchBuffer[a_posreader->u32Used] = '\0';
    char *pszEnd = static_cast<char *>(memmem(pchBuffer, a_posreader->u32Used, SZ_HEADEREND, strlen(SZ_HEADEREND)));
    if (pszEnd == nullptr) {
        // A full buffer without "</log>" can never complete, so the connection is refused instead
        // of asked to retry.
        if (a_posreader->u32Used >= OS_LOGCOLLECTOR_BUFFER - 1) {
            OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> first message too long...");
            return OS_STS_FAIL;
        }
        return OS_STS_RETRY;
    }
    pszEnd += strlen(SZ_HEADEREND);
    // Ends the text just after "</log>" for the tag search, so log lines that follow in the same
    // read cannot supply a "<logfile>" tag; the byte is put back afterwards.
    char chKept = *pszEnd;
    *pszEnd = '\0';
    bool blFound = OsXmlGetTagValue(pchBuffer, "<logfile>", "</logfile>", a_posreader->szLogFile,
                                    sizeof(a_posreader->szLogFile), true);
    *pszEnd = chKept;
    if (!blFound || !OsLogCollectorPathAllowed(a_posreader->szLogFile, a_szRoot, a_szRootShared)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> refused logfile...<%.511s>", a_posreader->szLogFile);
        return OS_STS_FAIL;
    }
    // The bytes after the header in the same read are handed back for writing: with 60 bytes used
    // and the header ending at 50, the last 10 are written.
    a_posreader->blHeaderDone = 1;
    *a_ppchWrite = pszEnd;
    *a_pu32Write = static_cast<uint32_t>(pchBuffer + a_posreader->u32Used - pszEnd);
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS OsLogCollectorReaderTake(OsLogCollectorReader *a_posreader, uint32_t a_u32Got, const char *a_szRoot,
                                const char *a_szRootShared, const char **a_ppchWrite, uint32_t *a_pu32Write)
{
    *a_ppchWrite = a_posreader->pchBuffer;
    *a_pu32Write = 0;
    uint32_t u32Space = 0;
    // Space is measured before u32Used grows, so a count larger than what was offered, or any data
    // after the end byte, fails the connection.
    OsLogCollectorReaderSpace(a_posreader, &u32Space);
    if (a_u32Got > u32Space || a_posreader->blEnded) {
        return OS_STS_FAIL;
    }
    if (a_posreader->blHeaderDone) {
        *a_pu32Write = a_u32Got;
    } else {
        // Header bytes collect here until TakeHeader finds the end tag.
        a_posreader->u32Used += a_u32Got;
        EOSSTS eossts = TakeHeader(a_posreader, a_szRoot, a_szRootShared, a_ppchWrite, a_pu32Write);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    // The sender's final 0 ends the stream and is not written.
    if (*a_pu32Write > 0 && (*a_ppchWrite)[*a_pu32Write - 1] == '\0') {
        --*a_pu32Write;
        a_posreader->blEnded = 1;
    }
    return OS_STS_SUCCESS;
}

namespace {

// ---- server: one connection ----

// Makes the missing folders below the root one level at a time, refusing
// a link anywhere on the way, then opens the file for appending.
bool OpenOutput(LogCollectorConnection *a_pconn, const char *a_szPath)
{
    char szPart[OS_LOGCOLLECTOR_PATH];
    // Fits, since the path has already passed the length check in OsLogCollectorPathAllowed.
    memcpy(szPart, a_szPath, strlen(a_szPath) + 1);
    size_t sizetRoot = RootLength(a_szPath, OsCfgText(OS_CFGTAG_ROOTPATH), OsCfgText(OS_CFGTAG_ROOTPATHSHARED));
    // The search starts past the root and its slash, so only folders below the root are made, and
    // the last part, the file name, never is; with root "/r" and path "/r/a/b/x.log" it makes
    // "/r/a" and then "/r/a/b".
    for (char *psz = strchr(szPart + sizetRoot + 1, '/'); psz != nullptr; psz = strchr(psz + 1, '/')) {
        *psz = '\0';
        if (!OsPlatPathExists(szPart)) {
            OsPlatFolderCreate(szPart, true);
        }
        // Checked after creation as well, so a folder that already existed as a link also refuses
        // the path.
        if (OsPlatPathIsLink(szPart)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> link in the path refused...<%s>", szPart);
            return false;
        }
        *psz = '/';
    }
    if (OsPlatFileCreateBlock(a_szPath, OS_PLATCREATE_OPENALWAYS, OS_PLATFILE_WRITE, 0, &a_pconn->osplatfile,
                              nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> Open failed...<%s>", a_szPath);
        return false;
    }
    // The name is stored before blNamed is raised, so Show never prints a partly copied path.
    memcpy(a_pconn->szLogFile, a_szPath, strlen(a_szPath) + 1);
    PublishFlag(&a_pconn->blNamed);
    return true;
}

bool Append(LogCollectorConnection *a_pconn, const char *a_pchData, uint32_t a_u32Length)
{
    if (a_u32Length == 0) {
        return true;
    }
    size_t sizetDone = 0;
    uint64_t u64End = 0;
    // Seeks to the end before every write, so a file that other writers also append to gets its
    // lines added at the end rather than over theirs.
    return OsPlatFileSeek(&a_pconn->osplatfile, 0, SEEK_END, &u64End) == OS_STS_SUCCESS &&
           OsPlatFileWrite(&a_pconn->osplatfile, a_pchData, a_u32Length, &sizetDone) == OS_STS_SUCCESS;
}

// One receive within the connection's wait: the first message has its own
// deadline from the connection's start, later data the idle wait.
bool Receive(LogCollectorConnection *a_pconn, OsLogCollectorReader *a_posreader, int64_t a_s64StartMs,
             uint32_t *a_pu32Got)
{
    const OsLogCollectorLimits &limits = a_pconn->poslogcollectorimpl->m_limits;
    // The first message shares one budget counted from the connection's start: with a first wait
    // of 10000 and 4000 ms gone, 6000 remain. Once the header is done, every read gets the full
    // idle wait.
    int64_t s64Left = limits.lFirstWait - (OsPlatMonotonicMs() - a_s64StartMs);
    int32_t lWait = a_posreader->blHeaderDone != 0 ? limits.lIdleWait : static_cast<int32_t>(s64Left > 0 ? s64Left : 0);
    uint32_t u32Space = 0;
    char *pchAt = OsLogCollectorReaderSpace(a_posreader, &u32Space);
    // With no time left the read is skipped and treated as a time-out; passing possync lets
    // StopConnections end a wait early.
    EOSSTS eossts = lWait > 0 ? a_pconn->possocket->Read(pchAt, u32Space, a_pu32Got, lWait, 0, nullptr,
                                                          a_pconn->possync, true)
                              : OS_STS_TIMEOUT;
    if (eossts == OS_STS_TIMEOUT) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> no data in %d ms, connection ended...",
               static_cast<int>(a_posreader->blHeaderDone != 0 ? limits.lIdleWait : limits.lFirstWait));
    }
    // A zero-byte read or any status other than success ends the connection without a log line.
    return eossts == OS_STS_SUCCESS && *a_pu32Got > 0;
}

void Serve(LogCollectorConnection *a_pconn, OsLogCollectorReader *a_posreader)
{
    // Both roots are read once for the connection's whole life.
    const char *szRoot = OsCfgText(OS_CFGTAG_ROOTPATH);
    const char *szRootShared = OsCfgText(OS_CFGTAG_ROOTPATHSHARED);
    int64_t s64StartMs = OsPlatMonotonicMs();
    uint64_t u64Written = 0;
    while (a_posreader->blEnded == 0) {
        uint32_t u32Got = 0;
        if (!Receive(a_pconn, a_posreader, s64StartMs, &u32Got)) {
            return;
        }
        const char *pchWrite = nullptr;
        uint32_t u32Write = 0;
        EOSSTS eossts = OsLogCollectorReaderTake(a_posreader, u32Got, szRoot, szRootShared, &pchWrite, &u32Write);
        // The header is still incomplete, so the next read goes after the bytes already held.
        if (eossts == OS_STS_RETRY) {
            continue;
        }
        if (eossts != OS_STS_SUCCESS) {
            return;
        }
        // The file is opened once, on the first chunk after an accepted header.
        if (!OsPlatFileIsOpen(&a_pconn->osplatfile) && !OpenOutput(a_pconn, a_posreader->szLogFile)) {
            return;
        }
        // Written bytes never pass the bound, so the subtraction cannot wrap; with 10 bytes left
        // and 100 received, 10 are written and the connection ends.
        uint64_t u64Bound = a_pconn->poslogcollectorimpl->m_limits.u64Bytes;
        bool blPast = u32Write > u64Bound - u64Written;
        if (blPast) {
            u32Write = static_cast<uint32_t>(u64Bound - u64Written);
        }
        u64Written += u32Write;
        if (!Append(a_pconn, pchWrite, u32Write)) {
            return;
        }
        if (blPast) {
            OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> connection past %llu bytes ended...<%s>",
                   static_cast<unsigned long long>(u64Bound), a_posreader->szLogFile);
            return;
        }
    }
}

uint32_t LogProc(COsThread *a_posthread)
{
    LogCollectorConnection *pconn = static_cast<LogCollectorConnection *>(a_posthread->GetData());
    // Raised first so AcceptOne can move on to its next Accept.
    PublishFlag(&pconn->blTakenOver);
    OsLogCollectorReader osreader{};
    osreader.pchBuffer = static_cast<char *>(OsMemAlloc(OS_LOGCOLLECTOR_BUFFER, __FILE__, __LINE__,
                                                        OS_LOGFLAG_NORMAL));
    if (osreader.pchBuffer != nullptr) {
        Serve(pconn, &osreader);
        OsMemFree(osreader.pchBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // The sender learns of a refusal at its next send.
    pconn->possocket->Disconnect(false);
    OsPlatFileClose(&pconn->osplatfile, nullptr);
    // After this Sweep may free the record, so nothing here touches pconn afterwards.
    PublishFlag(&pconn->blDone);
    return 0;
}

// ---- server: the accepting thread ----

void DeleteConnection(LogCollectorConnection *a_pconn)
{
    // Deleting a null pointer does nothing, so the cleanup paths of AcceptOne can pass a
    // half-built record.
    delete a_pconn->posthread;
    if (a_pconn->possocket != nullptr) {
        a_pconn->possocket->Disconnect(false);
    }
    delete a_pconn->possocket;
    delete a_pconn->possync;
    OsPlatFileClose(&a_pconn->osplatfile, nullptr);
}

// Removes the connections whose "Log" thread has finished; answers how
// many still run.
uint32_t Sweep(COsLogCollectorImpl *a_pimpl)
{
    uint32_t u32Running = 0;
    // The list stays locked from GetFirst until the Unlock at the end, which keeps AcceptOne from
    // adding while records are removed.
    void *pvItem = a_pimpl->m_poslnk->GetFirst("COsLogCollectorImpl::LogAccept", __FILE__, __LINE__, 1);
    while (pvItem != nullptr) {
        // Taken before the record may be deleted.
        void *pvNext = a_pimpl->m_poslnk->GetNext(pvItem);
        LogCollectorConnection *pconn = static_cast<LogCollectorConnection *>(pvItem);
        if (FlagPublished(&pconn->blDone)) {
            pconn->posthread->Stop(0, L_SWEEPSTOP);
            DeleteConnection(pconn);
            a_pimpl->m_poslnk->Delete(pconn, 0, 0);
        } else {
            ++u32Running;
        }
        pvItem = pvNext;
    }
    a_pimpl->m_poslnk->Unlock();
    return u32Running;
}

// Only this process's user and root may name files for it to write; the
// port is open to every local user.
bool PeerAllowed(COsSocket *a_possocket)
{
    uint32_t u32User = 0;
    if (a_possocket->GetPeerUser(&u32User) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> refused a connection whose user is unknown...");
        return false;
    }
    if (!OsPlatUserIsOwnOrRoot(u32User)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> refused a connection of user %u...", u32User);
        return false;
    }
    return true;
}

COsSocket *MakeListener(COsLogCollectorImpl *a_pimpl)
{
    COsSocket *possocket = new (std::nothrow) COsSocket();
    if (possocket == nullptr) {
        return nullptr;
    }
    // Binds to the stored address and port and listens with a backlog of 16.
    if (possocket->SocketCreate(a_pimpl->m_szAddress, a_pimpl->m_szPort, OS_SOCKETTYPE_TCP, "logcollector") !=
            OS_STS_SUCCESS ||
        possocket->Listen(16) != OS_STS_SUCCESS) {
        delete possocket;
        return nullptr;
    }
    return possocket;
}

// Refuses a file a live collector holds; writes the new one under another
// name and locks it before it takes the real name, so that no client can
// find it unlocked and remove it as stale.
bool PublishCollectorFile(COsLogCollectorImpl *a_pimpl, COsFile *a_posfile, char *a_szPath)
{
    if (!CollectorFilePath(a_szPath, OS_LOGCOLLECTOR_PATH)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> no folder for the collector file...");
        return false;
    }
    // An existing file that opens and whose lock byte cannot be taken belongs to a live collector;
    // in every other case the old file is removed.
    if (OsPlatPathExists(a_szPath)) {
        COsFile osfileOld;
        if (osfileOld.Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) ==
                OS_STS_SUCCESS &&
            osfileOld.LockTest(U32_LOCKOFFSET, 1) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> another collector runs...<%s>", a_szPath);
            return false;
        }
        osfileOld.Close();
        OsPlatFileRemove(a_szPath);
    }
    char szTemporary[OS_LOGCOLLECTOR_PATH + 16];
    snprintf(szTemporary, sizeof(szTemporary), "%s.new", a_szPath);
    // Creates the temporary file, writes the address and port, takes the lock byte, opens it to
    // public reading and only then moves it to the real name; the lock lasts as long as the caller
    // keeps the file open.
    if (a_posfile->Open(szTemporary, OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ) !=
            OS_STS_SUCCESS ||
        a_posfile->Printf(" <log><ip>%s</ip><port>%s</port><log>", a_pimpl->m_szAddress, a_pimpl->m_szPort) < 0 ||
        a_posfile->Lock(U32_LOCKOFFSET, 1, 0, "logcollector", 0) != OS_STS_SUCCESS ||
        OsPlatFileSetPublicRead(szTemporary) != OS_STS_SUCCESS || OsPlatFileMove(szTemporary, a_szPath) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> collector file not written...<%s>", a_szPath);
        a_posfile->Close();
        OsPlatFileRemove(szTemporary);
        return false;
    }
    a_posfile->Flush();
    return true;
}

// Answers false when the connection could not be made, or the stop came.
bool AcceptOne(COsLogCollectorImpl *a_pimpl, COsSocket *a_possocket, uint32_t a_u32Running)
{
    // A stack record that AddAndLock copies into the list; from then on the thread uses only the
    // list's copy.
    LogCollectorConnection conn{};
    conn.poslogcollectorimpl = a_pimpl;
    conn.possocket = a_possocket;
    OsPlatFileInit(&conn.osplatfile);
    conn.posthread = new (std::nothrow) COsThread();
    conn.possync = new (std::nothrow) COsSync();
    // Accept waits with no time limit but on m_possync, so the Set from StopServer makes it fail,
    // and the false ends the accept loop.
    if (conn.posthread == nullptr || conn.possync == nullptr || conn.possync->EventCreate() != OS_STS_SUCCESS ||
        a_possocket->Accept(-1, nullptr, a_pimpl->m_possync) != OS_STS_SUCCESS) {
        DeleteConnection(&conn);
        return false;
    }
    // Accepted and at once dropped when the limit is reached; true keeps the accepting going.
    if (a_u32Running >= a_pimpl->m_limits.u32Connections) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> %u connections run, refused one more...", a_u32Running);
        DeleteConnection(&conn);
        return true;
    }
    if (!PeerAllowed(a_possocket)) {
        DeleteConnection(&conn);
        return true;
    }
    LogCollectorConnection *pconn =
        static_cast<LogCollectorConnection *>(a_pimpl->m_poslnk->AddAndLock(&conn, nullptr, 1, 0));
    a_pimpl->m_poslnk->Unlock();
    if (pconn == nullptr) {
        DeleteConnection(&conn);
        return true;
    }
    // The list's copy is deleted first; the stack copy holds the same pointers, so it is used to
    // free the thread, socket and event.
    if (pconn->posthread->Start("Log", LogProc, pconn) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Start failed...");
        a_pimpl->m_poslnk->Delete(pconn, 0, 1);
        DeleteConnection(&conn);
        return true;
    }
    // Yields until the new thread has published blTakenOver.
    while (!FlagPublished(&pconn->blTakenOver)) {
        OsPlatSleep(0);
    }
    return true;
}

uint32_t AcceptProc(COsThread *a_posthread)
{
    COsLogCollectorImpl *pimpl = static_cast<COsLogCollectorImpl *>(a_posthread->GetData());
    // The first bind decides the port for every later listener and the file.
    COsSocket *possocket = MakeListener(pimpl);
    // Reads back the bound port, which matters when the configured port was "0".
    if (possocket == nullptr || possocket->GetName(nullptr, 0, pimpl->m_szPort, sizeof(pimpl->m_szPort)) !=
                                    OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "logcollector>>> cannot listen...<%s> <%s>", pimpl->m_szAddress, pimpl->m_szPort);
        delete possocket;
        return 1;
    }
    COsFile osfile;
    char szPath[OS_LOGCOLLECTOR_PATH];
    if (!PublishCollectorFile(pimpl, &osfile, szPath)) {
        delete possocket;
        return 1;
    }
    // Sweeps first, so the running count passed to AcceptOne leaves out finished connections.
    for (;;) {
        uint32_t u32Running = Sweep(pimpl);
        if (possocket == nullptr) {
            possocket = MakeListener(pimpl);
        }
        if (possocket == nullptr || !AcceptOne(pimpl, possocket, u32Running)) {
            break;
        }
        // The accepted socket now belongs to its record, so the next round makes a fresh listener
        // on the same port.
        possocket = nullptr;
    }
    // Releases the lock byte before the file is removed; a client that finds the file unlocked in
    // between treats it as stale and removes it.
    osfile.Unlock(U32_LOCKOFFSET, 1);
    osfile.Close();
    OsPlatFileRemove(szPath);
    return 0;
}

void StopConnections(COsLogCollectorImpl *a_pimpl)
{
    void *pvItem = a_pimpl->m_poslnk->GetFirst("COsLogCollectorImpl::Stop", __FILE__, __LINE__, 1);
    // The event ends the thread's wait, and the thread closes its own
    // socket: closing a descriptor "Log" waits on would let its number be
    // reused under it.
    for (; pvItem != nullptr; pvItem = a_pimpl->m_poslnk->GetNext(pvItem)) {
        LogCollectorConnection *pconn = static_cast<LogCollectorConnection *>(pvItem);
        // The event ends the Read wait; Stop then waits up to L_STOPWAIT for each thread.
        pconn->possync->Set();
        pconn->posthread->Stop(0, L_STOPWAIT);
    }
    a_pimpl->m_poslnk->Unlock();
    // A pause before the second pass, so the threads can finish their last steps.
    OsPlatSleep(U32_STOPPAUSE);
    // The second pass frees every record's objects, and Delete with a null item then empties the
    // list.
    pvItem = a_pimpl->m_poslnk->GetFirst("COsLogCollectorImpl::Stop", __FILE__, __LINE__, 1);
    for (; pvItem != nullptr; pvItem = a_pimpl->m_poslnk->GetNext(pvItem)) {
        DeleteConnection(static_cast<LogCollectorConnection *>(pvItem));
    }
    a_pimpl->m_poslnk->Delete(nullptr, 1, 0);
    a_pimpl->m_poslnk->Unlock();
}

void FreeServer(COsLogCollectorImpl *a_pimpl)
{
    // Every member goes back to null, so a later StopServer returns at once.
    delete a_pimpl->m_posthread;
    delete a_pimpl->m_poslnk;
    delete a_pimpl->m_possync;
    a_pimpl->m_posthread = nullptr;
    a_pimpl->m_poslnk = nullptr;
    a_pimpl->m_possync = nullptr;
}

bool StartServer(COsLogCollectorImpl *a_pimpl)
{
    a_pimpl->m_possync = new (std::nothrow) COsSync();
    a_pimpl->m_posthread = new (std::nothrow) COsThread();
    // Each item of the list is a whole LogCollectorConnection.
    a_pimpl->m_poslnk = new (std::nothrow) COsLnk(sizeof(LogCollectorConnection), U32_CHUNK);
    if (a_pimpl->m_possync == nullptr || a_pimpl->m_posthread == nullptr || a_pimpl->m_poslnk == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        FreeServer(a_pimpl);
        return false;
    }
    if (a_pimpl->m_possync->EventCreate() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "EventCreate failed...");
        FreeServer(a_pimpl);
        return false;
    }
    if (a_pimpl->m_posthread->Start("LogAccept", AcceptProc, a_pimpl) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Start failed...");
        FreeServer(a_pimpl);
        return false;
    }
    s_lServers.fetch_add(1);
    return true;
}

void StopServer(COsLogCollectorImpl *a_pimpl)
{
    if (a_pimpl->m_posthread == nullptr) {
        return;
    }
    // The accept thread is ended first, so no new connection can join the list while
    // StopConnections runs.
    a_pimpl->m_possync->Set();
    a_pimpl->m_posthread->Stop(0, L_STOPWAIT);
    delete a_pimpl->m_posthread;
    a_pimpl->m_posthread = nullptr;
    StopConnections(a_pimpl);
    FreeServer(a_pimpl);
    s_lServers.fetch_sub(1);
}

} // namespace

COsLogCollector::COsLogCollector(const char *a_szLogFile)
    : m_poslogcollectorimpl(new (std::nothrow) COsLogCollectorImpl())
{
    // Every method checks this pointer, so a failed allocation leaves an object that does nothing
    // and reports false.
    if (m_poslogcollectorimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_poslogcollectorimpl),
                 static_cast<int>(sizeof(COsLogCollectorImpl)), "COsLogCollectorImpl");
    memcpy(m_poslogcollectorimpl->m_szAddress, "127.0.0.1", sizeof("127.0.0.1"));
    memcpy(m_poslogcollectorimpl->m_szPort, "41114", sizeof("41114"));
    m_poslogcollectorimpl->m_limits = OSLIMITS_DEFAULT;
    // A path too long for the buffer leaves m_szLogFile empty, which makes Start choose the
    // server.
    if (a_szLogFile != nullptr) {
        CopyBounded(m_poslogcollectorimpl->m_szLogFile, sizeof(m_poslogcollectorimpl->m_szLogFile), a_szLogFile);
    }
}

COsLogCollector::~COsLogCollector()
{
    if (m_poslogcollectorimpl == nullptr) {
        return;
    }
    Stop();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_poslogcollectorimpl));
    delete m_poslogcollectorimpl;
}

bool COsLogCollector::SetPort(const char *a_szPort)
{
    // Besides 1 to 65535, "0" is allowed, so the server can let the system pick a port; it only
    // has effect before Start.
    if (m_poslogcollectorimpl == nullptr || (strcmp(a_szPort, "0") != 0 && !IsPortText(a_szPort))) {
        return false;
    }
    return CopyBounded(m_poslogcollectorimpl->m_szPort, sizeof(m_poslogcollectorimpl->m_szPort), a_szPort);
}

bool COsLogCollector::SetLimits(const OsLogCollectorLimits *a_plimits)
{
    // All four limits must be positive; on refusal the old limits stay.
    if (m_poslogcollectorimpl == nullptr || a_plimits->u32Connections == 0 || a_plimits->u64Bytes == 0 ||
        a_plimits->lFirstWait <= 0 || a_plimits->lIdleWait <= 0) {
        return false;
    }
    m_poslogcollectorimpl->m_limits = *a_plimits;
    return true;
}

bool COsLogCollector::Start()
{
    if (m_poslogcollectorimpl == nullptr) {
        return false;
    }
    // A named log file makes this a client; otherwise it starts the server.
    if (m_poslogcollectorimpl->m_szLogFile[0] != '\0') {
        return StartClient(m_poslogcollectorimpl);
    }
    return StartServer(m_poslogcollectorimpl);
}

bool COsLogCollector::Send(const char *a_szLogFile, const char *a_pchLine, uint32_t a_u32Length)
{
    COsLogCollectorImpl *pimpl = m_poslogcollectorimpl;
    // Checked before every send, so a line is never written into a connection the server has
    // already closed.
    if (pimpl == nullptr || pimpl->m_possocket == nullptr || PeerGone(pimpl->m_possocket)) {
        return false;
    }
    if (pimpl->m_blHeaderSent == 0) {
        char szHeader[SIZET_HEADER];
        // The path goes inside CDATA and is cut at 511 characters, which keeps the header within
        // SIZET_HEADER.
        int lHeader = snprintf(szHeader, sizeof(szHeader), "<log><logfile><![CDATA[%.511s]]></logfile></log>",
                               a_szLogFile);
        // On failure m_blHeaderSent stays 0, so the next Send tries the header again.
        if (lHeader <= 0 || !SendWhole(pimpl->m_possocket, szHeader, static_cast<uint32_t>(lHeader))) {
            return false;
        }
        pimpl->m_blHeaderSent = 1;
    }
    return SendWhole(pimpl->m_possocket, a_pchLine, a_u32Length);
}

void COsLogCollector::Show()
{
    COsLogCollectorImpl *pimpl = m_poslogcollectorimpl;
    if (pimpl == nullptr || pimpl->m_poslnk == nullptr) {
        return;
    }
    // A record whose blNamed is still 0 prints "(null)".
    void *pvItem = pimpl->m_poslnk->GetFirst("COsLogCollectorImpl::Show", __FILE__, __LINE__, 1);
    for (; pvItem != nullptr; pvItem = pimpl->m_poslnk->GetNext(pvItem)) {
        LogCollectorConnection *pconn = static_cast<LogCollectorConnection *>(pvItem);
        printf("log: <%s>\r\n", FlagPublished(&pconn->blNamed) ? pconn->szLogFile : "(null)");
    }
    pimpl->m_poslnk->Unlock();
    fflush(stdout);
}

void COsLogCollector::Stop()
{
    if (m_poslogcollectorimpl == nullptr) {
        return;
    }
    // Both are called; each returns at once when its half is not running.
    StopServer(m_poslogcollectorimpl);
    StopClient(m_poslogcollectorimpl);
}

const char *COsLogCollector::LogFile()
{
    // An object whose allocation failed answers with an empty string.
    return m_poslogcollectorimpl != nullptr ? m_poslogcollectorimpl->m_szLogFile : "";
}

bool OsLogCollectorServerRunning()
{
    // True while at least one server started by StartServer has not been stopped.
    return s_lServers.load() > 0;
}
