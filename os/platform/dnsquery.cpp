/*
 * Resolves a name to one IPv4 address through a test function when one is set, or else through
 * getaddrinfo. Any text inet_aton reads as an address is refused before either runs. The search
 * domains come from LOCALDOMAIN or from a resolv.conf whose path tests may swap. The swap is
 * guarded by a mutex, and the path is copied out under it so the file is read unlocked. The test
 * function and the bind flag are atomics, so a swap races with no query.
 */
#include "dnsquery.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "environment.h"

namespace {

std::atomic<OsPlatDnsQueryFunction> s_pfnDnsQuery{nullptr};
// False by default, so OsPlatDnsBind succeeds until a test says otherwise.
std::atomic<bool> s_blDnsUnbound{false};

constexpr char kResolvConf[] = "/etc/resolv.conf";
// As many as the system resolver keeps, each a whole DNS name.
constexpr size_t kSearchDomains = 6;
// The longest text a DNS name can have.
constexpr size_t kDomainMax = 253;
// Bounds on how many lines and bytes per line are read, so a huge file cannot keep the reader
// busy.
constexpr int kResolvConfLines = 1024;
constexpr size_t kResolvConfLine = 1024;

std::mutex s_mutexResolvConf;
// Guarded by s_mutexResolvConf.
std::string s_szResolvConf = kResolvConf;

// The names of a search line, split at blanks; longer ones are no names.
std::vector<std::string> SearchList(const char *a_szText)
{
    std::vector<std::string> aszDomain;
    const char *psz = a_szText;
    while (aszDomain.size() < kSearchDomains) {
        psz += strspn(psz, " \t\r\n");
        size_t sizetName = strcspn(psz, " \t\r\n");
        if (sizetName == 0) {
            break;
        }
        // An overlong token is skipped without counting toward the six, so "x a.example b.example"
        // with x over 253 characters yields two names.
        if (sizetName <= kDomainMax) {
            aszDomain.emplace_back(psz, sizetName);
        }
        psz += sizetName;
    }
    return aszDomain;
}

// Drops what is left of an overlong line, so no part of it reads as a line.
void SkipRestOfLine(FILE *a_pfile)
{
    char szRest[kResolvConfLine];
    // Reads at most kResolvConfLines further pieces until one holds the newline.
    for (int i = 0; i < kResolvConfLines && fgets(szRest, sizeof(szRest), a_pfile) != nullptr; ++i) {
        if (strchr(szRest, '\n') != nullptr) {
            return;
        }
    }
}

int SystemQueryA(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    // No AI_ADDRCONFIG: with only loopback configured it refuses even "localhost".
    addrinfo addrinfoHints = {};
    addrinfoHints.ai_family = AF_INET;
    addrinfoHints.ai_socktype = SOCK_STREAM;
    addrinfo *paddrinfo = nullptr;
    int lEai = getaddrinfo(a_szName, nullptr, &addrinfoHints, &paddrinfo);
    if (lEai != 0) {
        return lEai;
    }
    lEai = EAI_NODATA;
    if (paddrinfo != nullptr && paddrinfo->ai_family == AF_INET) {
        const auto *psockaddrin = reinterpret_cast<const sockaddr_in *>(paddrinfo->ai_addr);
        lEai = inet_ntop(AF_INET, &psockaddrin->sin_addr, a_szAddress, static_cast<socklen_t>(a_sizetAddress)) != nullptr
                   ? 0
                   : EAI_OVERFLOW;
    }
    freeaddrinfo(paddrinfo);
    return lEai;
}

} // namespace

EOSSTS OsPlatDnsBind()
{
    return s_blDnsUnbound.load() ? OS_STS_NOTSUPPORTED : OS_STS_SUCCESS;
}

int OsPlatDnsQueryA(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    in_addr inaddr = {};
    if (inet_aton(a_szName, &inaddr) != 0) {
        memset(a_szAddress, 0, a_sizetAddress);
        return EAI_NONAME;
    }
    OsPlatDnsQueryFunction pfnQuery = s_pfnDnsQuery.load();
    int lEai = pfnQuery != nullptr ? pfnQuery(a_szName, a_szAddress, a_sizetAddress)
                                   : SystemQueryA(a_szName, a_szAddress, a_sizetAddress);
    if (lEai != 0) {
        // Cleared here whatever the query function left behind, so a failure always leaves an
        // empty buffer.
        memset(a_szAddress, 0, a_sizetAddress);
    }
    return lEai;
}

std::vector<std::string> OsPlatDnsSearchDomains()
{
    // Read under the environment's lock, since another thread may set a
    // variable meanwhile.
    char szEnv[1024] = {};
    size_t sizetEnv = OsPlatGetEnvironmentVariable("LOCALDOMAIN", szEnv, sizeof(szEnv));
    // A return of at least the buffer size means the value did not fit; resolv.conf is used then.
    // A set but empty LOCALDOMAIN answers an empty list rather than falling back, which is why
    // existence is checked apart from the length.
    if (sizetEnv < sizeof(szEnv) && (sizetEnv != 0 || OsPlatEnvironmentVariableExists("LOCALDOMAIN"))) {
        return SearchList(szEnv);
    }
    std::string szPath;
    {
        std::lock_guard<std::mutex> lock(s_mutexResolvConf);
        szPath = s_szResolvConf;
    }
    // The "e" mode opens the file close-on-exec, so a child started meanwhile does not inherit it.
    FILE *pfile = fopen(szPath.c_str(), "re");
    if (pfile == nullptr) {
        return {};
    }
    std::vector<std::string> aszDomain;
    char szLine[kResolvConfLine];
    for (int i = 0; i < kResolvConfLines && fgets(szLine, sizeof(szLine), pfile) != nullptr; ++i) {
        // A piece without a newline before end of file is the start of an overlong line, and the
        // whole line is dropped; a last line without a newline is still read.
        if (strchr(szLine, '\n') == nullptr && !feof(pfile)) {
            SkipRestOfLine(pfile);
            continue;
        }
        // The last "search" or "domain" line wins; "domain" names one.
        if (strncmp(szLine, "search", 6) == 0 && isblank(static_cast<unsigned char>(szLine[6]))) {
            aszDomain = SearchList(szLine + 6);
        } else if (strncmp(szLine, "domain", 6) == 0 && isblank(static_cast<unsigned char>(szLine[6]))) {
            aszDomain = SearchList(szLine + 6);
            aszDomain.resize(std::min<size_t>(aszDomain.size(), 1));
        }
    }
    fclose(pfile);
    return aszDomain;
}

void OsPlatDnsSetResolvConf(const char *a_szPath)
{
    std::lock_guard<std::mutex> lock(s_mutexResolvConf);
    s_szResolvConf = a_szPath != nullptr ? a_szPath : kResolvConf;
}

bool OsPlatDnsIsCanonicalIpv4(const char *a_szText)
{
    in_addr inaddr = {};
    char szCanonical[INET_ADDRSTRLEN] = {};
    return inet_pton(AF_INET, a_szText, &inaddr) == 1 &&
           inet_ntop(AF_INET, &inaddr, szCanonical, sizeof(szCanonical)) != nullptr && strcmp(szCanonical, a_szText) == 0;
}

void OsPlatDnsSetSeam(OsPlatDnsQueryFunction a_pfnQuery, bool a_blBound)
{
    s_pfnDnsQuery.store(a_pfnQuery);
    // Two separate stores: a query may see the new function alongside the old bind flag.
    s_blDnsUnbound.store(!a_blBound);
}
