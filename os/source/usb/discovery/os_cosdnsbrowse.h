// The browse-tool path of the network scanner monitor: an outside browse
// program reports the scanners, and its output lines become cache entries.
// The line readers work on one line each, without processes, so tests and
// the fuzz target can call them directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/devicelist/os_cosusbfind.h"

class COsThread;

constexpr size_t OS_DNSBROWSE_LINESIZE = 1024;
constexpr size_t OS_DNSBROWSE_NAMESIZE = 256;
constexpr size_t OS_DNSBROWSE_FULLNAMESIZE = 512;
constexpr size_t OS_DNSBROWSE_TXTSIZE = 1024;

// The browse program; tests point it at a fake script, null restores it.
const char *OsDnsBrowseProgram();
void OsDnsBrowseSetProgram(const char *a_szPath);

// Entry of the "popendata" thread; its user pointer is the monitor.
uint32_t OsDnsPopenDataThreadFriend(COsThread *a_posthread);

// Fixed-column lines: a 12-character time stamp, then blank-separated
// columns.

// An " Add " or " Rmv " line's interface index (-1 when the line ends
// before it) and instance name (the rest from the sixth column on).
void OsDnsBrowseReadBrowseLine(const char *a_szLine, int32_t *a_plIndex, char *a_szInstance, size_t a_sizetInstance);
// A host-and-port answer: true when the line counts, with szHostName and
// szLockPortOut filled when it names them.
bool OsDnsBrowseReadHostPort(const char *a_szLine, const char *a_szInstance, const char *a_szFullName,
                             int32_t a_lIndex, OsUsbFind *a_posusbfind);
// An address answer: true when the line counts, with szIpv4 filled.
bool OsDnsBrowseReadAddress(const char *a_szLine, const char *a_szHost, int32_t a_lIndex, OsUsbFind *a_posusbfind);
// A TXT answer: true when the line counts, with the keyed fields filled.
bool OsDnsBrowseReadTxt(const char *a_szLine, const char *a_szFullName, int32_t a_lIndex, OsUsbFind *a_posusbfind);
// The TXT strings of the wire form; a zero length or one running past the
// end ends the walk.
void OsDnsBrowseWalkTxt(const uint8_t *a_pu8Txt, size_t a_sizetTxt, OsUsbFind *a_posusbfind);

// Semicolon lines.
enum EOSDNSBROWSELINE : int32_t {
    OS_DNSBROWSELINE_IGNORED = 0,
    OS_DNSBROWSELINE_ARRIVAL = 1,
    OS_DNSBROWSELINE_REMOVAL = 2,
};

// One line: an arrival ("=", ten fields, IPv4) fills the record's names,
// host, address, port and TXT fields; a removal ("-", six fields or more)
// only szMdnsName. The interface's name goes to a_szInterface. An arrival
// whose host is no host name, whose address is no canonical IPv4 address
// or whose port is not 1 to 65535 is ignored with a log line.
EOSDNSBROWSELINE OsDnsBrowseReadSemicolon(const char *a_szLine, OsUsbFind *a_posusbfind, char *a_szInterface,
                                          size_t a_sizetInterface);
// The tool's escapes ("\." "\\" "\DDD") undone; false for a bad escape, a
// zero byte or a name that does not fit.
bool OsDnsBrowseUnescape(const char *a_szEscaped, char *a_szName, size_t a_sizetName);
// False, logged, for a name a child would read as an option.
bool OsDnsBrowseIsSafeName(const char *a_szName);
