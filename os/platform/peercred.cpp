/*
 * Answers, from what the kernel records rather than what the peer claims, which user owns the
 * other end of a socket and whether a process holds a file open. A local socket is asked through
 * SO_PEERCRED. For IPv4 TCP, the code reads /proc/net/tcp and looks for the socket whose local
 * endpoint is this socket's peer and whose remote endpoint is this socket's own address, then
 * takes that line's user column. A process holds a file when an entry of /proc/<pid>/fd names the
 * same device and inode as the file's descriptor.
 */
#include "peercred.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"

namespace {

// A line of /proc/net/tcp is about 150 bytes; a longer one is no socket line.
constexpr size_t kTcpLineSize = 512;
// These are the conversions a socket line must fill: slot, two address:port pairs, state, the
// queue and timer tokens, retransmits and user, ten in all. The heading line fails at the first
// conversion and is skipped.
constexpr int kTcpFieldsRead = 10;
// Sockets the table lists with another owner than the one that made them:
// a half-open request shows the listener's, a time-wait socket user 0.
constexpr unsigned int kStateSynReceived = 0x03;
constexpr unsigned int kStateTimeWait = 0x06;

// Example: port 8080 is printed as 1F90, read as 0x1F90 and compared with ntohs of sin_port. The
// address word is compared with s_addr unconverted.
bool SameEndpoint(uint32_t a_u32Address, uint32_t a_u32Port, const sockaddr_in &a_sockaddrin)
{
    // The table prints the address as the word in memory, the port as a number.
    return a_u32Address == a_sockaddrin.sin_addr.s_addr && a_u32Port == ntohs(a_sockaddrin.sin_port);
}

// Stops at the first matching line. If no line matches, or a read fails, the result stays
// OS_STS_NOTFOUND.
EOSSTS TcpOwner(const sockaddr_in &a_sockaddrinLocal, const sockaddr_in &a_sockaddrinPeer, uint32_t *a_pu32User)
{
    FILE *pfile = fopen("/proc/net/tcp", "re");
    if (pfile == nullptr) {
        return OsPlatStsFromErrno(errno);
    }
    char szLine[kTcpLineSize];
    EOSSTS eossts = OS_STS_NOTFOUND;
    while (eossts == OS_STS_NOTFOUND && fgets(szLine, sizeof(szLine), pfile) != nullptr) {
        unsigned int uSlot = 0;
        uint32_t au32Local[2] = {};
        uint32_t au32Remote[2] = {};
        unsigned int uState = 0;
        char szQueues[32] = {};
        char szTimer[32] = {};
        unsigned int uRetransmits = 0;
        unsigned int uUser = 0;
        if (sscanf(szLine, " %u: %8" SCNx32 ":%4" SCNx32 " %8" SCNx32 ":%4" SCNx32 " %2x %31s %31s %x %u", &uSlot,
                   &au32Local[0], &au32Local[1], &au32Remote[0], &au32Remote[1], &uState, szQueues, szTimer,
                   &uRetransmits, &uUser) != kTcpFieldsRead ||
            uState == kStateSynReceived || uState == kStateTimeWait) {
            continue;
        }
        // Local and remote are crossed on purpose: the other end's socket lists this socket's peer
        // as its local address and this socket's address as its remote one.
        if (SameEndpoint(au32Local[0], au32Local[1], a_sockaddrinPeer) &&
            SameEndpoint(au32Remote[0], au32Remote[1], a_sockaddrinLocal)) {
            *a_pu32User = uUser;
            eossts = OS_STS_SUCCESS;
        }
    }
    fclose(pfile);
    return eossts;
}

// fstatat with flags 0 follows each descriptor link, so the stat describes the open file rather
// than the link. Entries starting with '.' are the folder's own. The scan stops at the first
// match.
bool HoldsFile(uint64_t a_u64ProcessId, const struct stat &a_statFile)
{
    char szFolder[64];
    snprintf(szFolder, sizeof(szFolder), "/proc/%llu/fd", static_cast<unsigned long long>(a_u64ProcessId));
    DIR *pdir = opendir(szFolder);
    if (pdir == nullptr) {
        return false;
    }
    bool blHolds = false;
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr && !blHolds; pdirent = readdir(pdir)) {
        struct stat statOpen;
        blHolds = pdirent->d_name[0] != '.' && fstatat(dirfd(pdir), pdirent->d_name, &statOpen, 0) == 0 &&
                  statOpen.st_dev == a_statFile.st_dev && statOpen.st_ino == a_statFile.st_ino;
    }
    closedir(pdir);
    return blHolds;
}

} // namespace

// SO_DOMAIN picks the route. AF_UNIX asks for the peer's credentials and AF_INET goes through the
// TCP table. Any other domain, or a failing getsockname or getpeername, gives OS_STS_FAIL.
EOSSTS OsPlatSocketPeerUser(int a_lFd, uint32_t *a_pu32User)
{
    int lDomain = 0;
    socklen_t socklen = sizeof(lDomain);
    if (getsockopt(a_lFd, SOL_SOCKET, SO_DOMAIN, &lDomain, &socklen) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    if (lDomain == AF_UNIX) {
        ucred ucredPeer = {};
        socklen = sizeof(ucredPeer);
        if (getsockopt(a_lFd, SOL_SOCKET, SO_PEERCRED, &ucredPeer, &socklen) != 0) {
            return OsPlatStsFromErrno(errno);
        }
        *a_pu32User = ucredPeer.uid;
        return OS_STS_SUCCESS;
    }
    sockaddr_in sockaddrinLocal = {};
    sockaddr_in sockaddrinPeer = {};
    socklen_t socklenLocal = sizeof(sockaddrinLocal);
    socklen_t socklenPeer = sizeof(sockaddrinPeer);
    if (lDomain != AF_INET || getsockname(a_lFd, reinterpret_cast<sockaddr *>(&sockaddrinLocal), &socklenLocal) != 0 ||
        getpeername(a_lFd, reinterpret_cast<sockaddr *>(&sockaddrinPeer), &socklenPeer) != 0) {
        return OS_STS_FAIL;
    }
    return TcpOwner(sockaddrinLocal, sockaddrinPeer, a_pu32User);
}

bool OsPlatUserIsOwnOrRoot(uint32_t a_u32User)
{
    return a_u32User == 0 || a_u32User == geteuid();
}

bool OsPlatProcessHoldsFile(uint64_t a_u64ProcessId, const OsPlatFile *a_posplatfile)
{
    struct stat statFile;
    return a_u64ProcessId != 0 && a_posplatfile != nullptr && fstat(a_posplatfile->hData, &statFile) == 0 &&
           HoldsFile(a_u64ProcessId, statFile);
}
