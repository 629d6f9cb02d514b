#include "dnsquery.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

std::atomic<OsPlatDnsQueryFunction> s_pfnDnsQuery{nullptr};
std::atomic<bool> s_blDnsUnbound{false};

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
        memset(a_szAddress, 0, a_sizetAddress);
    }
    return lEai;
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
    s_blDnsUnbound.store(!a_blBound);
}
