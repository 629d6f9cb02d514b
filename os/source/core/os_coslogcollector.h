// The log collector: processes of the family send their log lines over
// loopback TCP to one collecting process, which appends each sender's lines
// to the file that sender names. Made with a log file path it is a client
// (the process log's sender); made without one it is the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsLogCollectorImpl;

// What the server grants each connection. It serves only peers of its own
// user or root; past these bounds a connection is refused or ended, with a
// log line.
struct OsLogCollectorLimits {
    uint32_t u32Connections; // served at once
    uint64_t u64Bytes;       // written for one connection
    int32_t lFirstWait;      // ms for the first message to come whole
    int32_t lIdleWait;       // ms without data after it
};

class COsLogCollector {
public:
    explicit COsLogCollector(const char *a_szLogFile);
    ~COsLogCollector();
    COsLogCollector(const COsLogCollector &) = delete;
    COsLogCollector &operator=(const COsLogCollector &) = delete;

    // Client: true once connected to a live collector. Server: true once
    // the accepting thread runs.
    bool Start();
    // Server, before Start: the port to bind, "0" for one the system picks
    // (the collector file then names it).
    bool SetPort(const char *a_szPort);
    // Server, before Start: bounds other than the defaults (64 connections,
    // 1 GiB each, 10 s for the first message, an hour idle). False for a
    // zero bound.
    bool SetLimits(const OsLogCollectorLimits *a_plimits);
    // False when the line could not be sent whole; the caller then writes
    // its file itself and drops the collector.
    bool Send(const char *a_szLogFile, const char *a_pchLine, uint32_t a_u32Length);
    void Show();
    void Stop();
    // The log file path the client was made for; "" for a server.
    const char *LogFile();

private:
    COsLogCollectorImpl *m_poslogcollectorimpl;
};

// True while a server runs in this process, which must then never become
// a client of itself.
bool OsLogCollectorServerRunning();

// The server's reader of one connection, apart from the socket so that it
// can be fed any bytes. The first message gathers in the buffer until
// "</log>"; after it every receive is appended as it comes.
constexpr uint32_t OS_LOGCOLLECTOR_BUFFER = 65536;
constexpr size_t OS_LOGCOLLECTOR_PATH = 512;

struct OsLogCollectorReader {
    char *pchBuffer; // OS_LOGCOLLECTOR_BUFFER bytes
    uint32_t u32Used; // bytes of the first message gathered so far
    uint8_t blHeaderDone;
    uint8_t blEnded; // the sender's final byte 0 has come
    char szLogFile[OS_LOGCOLLECTOR_PATH];
};

// Where the next receive goes and how many bytes it may take.
char *OsLogCollectorReaderSpace(OsLogCollectorReader *a_posreader, uint32_t *a_pu32Space);
// Takes a receive of a_u32Got bytes: OS_STS_RETRY while the first message
// is incomplete, OS_STS_FAIL when the connection must end (a first message
// too long, without a usable "logfile", or naming a file outside the two
// roots), otherwise OS_STS_SUCCESS with the bytes to append at
// *a_ppchWrite. A null or empty root is not used.
EOSSTS OsLogCollectorReaderTake(OsLogCollectorReader *a_posreader, uint32_t a_u32Got, const char *a_szRoot,
                                const char *a_szRootShared, const char **a_ppchWrite, uint32_t *a_pu32Write);
// True for a path the server may create and append to: absolute, at most
// 511 bytes, no control character, no "." or ".." part, ending in ".log",
// and below one of the roots.
bool OsLogCollectorPathAllowed(const char *a_szPath, const char *a_szRoot, const char *a_szRootShared);
