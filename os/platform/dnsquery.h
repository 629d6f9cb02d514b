// Host-name queries through the system resolver (getaddrinfo), which
// honours /etc/hosts and nsswitch. Nothing here bounds how long the system
// resolver waits: never query while holding a lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "os_types.h"

// A stand-in for the system resolver: 0 and the dotted address, or an
// EAI_* code.
typedef int (*OsPlatDnsQueryFunction)(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);

// OS_STS_NOTSUPPORTED when no resolver can be bound.
EOSSTS OsPlatDnsBind();

// The first IPv4 address of the name as dotted text. 0, or an EAI_* code
// with the buffer left empty (EAI_OVERFLOW when the text does not fit).
// Names that inet_aton reads as an address (octal or hexadecimal parts,
// short forms) are refused with EAI_NONAME: the system resolver would turn
// them into a different address without asking anyone.
int OsPlatDnsQueryA(const char *a_szName, char *a_szAddress, size_t a_sizetAddress);

// The search domains the system resolver appends to a short name, in its
// order: LOCALDOMAIN when set, else resolv.conf's last "search" or
// "domain" line; at most six. Read anew on every call.
std::vector<std::string> OsPlatDnsSearchDomains();
// Where resolv.conf is read; null restores /etc/resolv.conf. For tests.
void OsPlatDnsSetResolvConf(const char *a_szPath);

// True when the text is an IPv4 address in its one canonical dotted form.
bool OsPlatDnsIsCanonicalIpv4(const char *a_szText);

// For tests: a null function restores the system resolver; a_blBound false
// makes binding fail.
void OsPlatDnsSetSeam(OsPlatDnsQueryFunction a_pfnQuery, bool a_blBound);
