// The library's one socket object: a TCP connection over IPv4 (client side
// by Connect, server side by SocketCreate, Listen and Accept), or a local
// socket between two processes made of shared-memory rings and named events
// (host "@SHAREDMEMORY"). Every wait ends on the object's Cancel, on a
// caller's cancel event, on a caller's thread's child process ending, or on
// the death of a watched peer process.
//
// An object is driven by one thread at a time; Cancel may come from any
// other thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsSync;
class COsThread;
class COsSocketImpl;

enum EOSSOCKETTYPE : int32_t {
    OS_SOCKETTYPE_TCP = 1,
    OS_SOCKETTYPE_SHAREDMEMORYREAD = 3,
    OS_SOCKETTYPE_SHAREDMEMORYWRITE = 4,
    OS_SOCKETTYPE_SHAREDMEMORY = 5,
    OS_SOCKETTYPE_MESSAGEQUEUEREAD = 6,
    OS_SOCKETTYPE_MESSAGEQUEUEWRITE = 7,
    OS_SOCKETTYPE_MESSAGEQUEUE = 8,
};

// TLS modes of Connect: 0 and 3 try TLS and fall back to plain TCP, 1 is
// plain TCP, 2 requires TLS.
enum EOSSOCKETTLS : int32_t {
    OS_SOCKETTLS_TRY = 0,
    OS_SOCKETTLS_NONE = 1,
    OS_SOCKETTLS_REQUIRED = 2,
    OS_SOCKETTLS_TRYFALLBACK = 3,
};

class COsSocket {
public:
    COsSocket();
    ~COsSocket();
    COsSocket(const COsSocket &) = delete;
    COsSocket &operator=(const COsSocket &) = delete;

    // A null host is TCP to "127.0.0.1"; a_u64ProcessId other than 0 is
    // watched by every wait. A timeout of -1 waits 20,000 ms.
    EOSSTS Connect(const char *a_szHost, const char *a_szPort, const char *a_szTag, uint64_t a_u64ProcessId,
                   uint8_t a_blFlag, int32_t a_lTimeout, bool a_blLogErrors, bool a_blNoDelay, int32_t a_lTlsMode);
    // Port "0" lets the system choose; GetName reports it.
    EOSSTS SocketCreate(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype, const char *a_szTag);
    EOSSTS Listen(int32_t a_lBacklog);
    // One object serves one connection: the listening socket is closed.
    EOSSTS Accept(int32_t a_lTimeout, COsThread *a_posthread, COsSync *a_possyncCancel);
    // Takes at most the bytes already waiting. A cancel or the peer's close
    // is OS_STS_DISCONNECTED on TCP.
    EOSSTS Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                uint32_t a_u32Reserved, COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blQuiet);
    // At most a_u32Size - 1 bytes, so the text stays terminated;
    // OS_STS_RETRY with nothing waiting.
    EOSSTS ReadString(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                      uint32_t a_u32Reserved);
    // Sends every byte or fails.
    EOSSTS Write(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, int32_t a_lTimeout,
                 uint32_t a_u32Reserved, bool a_blLog);
    EOSSTS WriteString(const char *a_szText, uint32_t *a_pu32Written, bool a_blLog);
    void Cancel();
    EOSSTS Disconnect(bool a_blGraceful);

    // Either output may be null.
    EOSSTS GetName(char *a_szHost, size_t a_sizetHost, char *a_szPort, size_t a_sizetPort);
    // The user id that owns the other end of a TCP connection, as the
    // system knows it, not as the peer says.
    EOSSTS GetPeerUser(uint32_t *a_pu32User);
    EOSSTS GetBufferSizes(int32_t *a_plSend, int32_t *a_plReceive);
    EOSSTS SetBufferSizes(int32_t a_lSend, int32_t a_lReceive);
    // Major * 100 + minor of the negotiated TLS version, 0 without TLS.
    int32_t GetTlsVersion();

    // One HTTP or HTTPS request; the reply (terminated, freed with
    // OsMemFree) is handed over only when both outputs are given. A time-out
    // below 5,000 ms is raised to it; -1 limits only the connect.
    EOSSTS HttpRequest(const char *a_szUrl, const char *a_szVerb, const void *a_pvBody, uint32_t a_u32BodyLength,
                       char **a_ppszReply, uint32_t *a_pu32ReplyLength, int32_t a_lTimeout, uint32_t a_u32Reserved1,
                       uint32_t a_u32Reserved2, int32_t *a_plStatus);
    // Breaks off a running request from any thread; a_blClosed makes this
    // and later requests end with OS_STS_DISCONNECTED until cleared.
    void HttpCancel(bool a_blClosed);

    int32_t GetWriteRetries();
    void SetWriteRetries(int32_t a_lWriteRetries);
    int32_t GetWriteRetryDelay();
    void SetWriteRetryDelay(int32_t a_lWriteRetryDelay);

private:
    COsSocketImpl *m_possocketimpl;
};

// Points the address-text converters at the system's; once, at the
// services start.
void OsSocketLoadInetFunctions();
// A dotted IPv4 address stays; a name is resolved to IPv4 and the text
// becomes its dotted form. *a_pu32Address in network order; false when the
// name does not resolve.
bool OsSocketResolveHost(char *a_szHost, size_t a_sizetHost, uint32_t *a_pu32Address);
// Marks sockets started; true once they are.
bool OsSocketInitializeStatic();
// Forgets the started and first-object flags, so that a second start in
// one process begins anew.
void OsSocketTerminateStatic();
// The socket type for connections with a user interface process:
// ForceGuiSockets 1 gives 1, 6 to 8 give 8, anything else 5.
int32_t OsSocketGuiSocketType();
// The converters: inet_ntop and inet_pton semantics.
const char *OsSocketInetNtop(int a_lFamily, const void *a_pvAddress, char *a_szText, uint32_t a_u32Text);
int OsSocketInetPton(int a_lFamily, const char *a_szText, void *a_pvAddress);

// 16 bytes a line at level 4 while debugging; without a_blAll only the
// first line.
void OsSocketHexDump(uint32_t a_u32Length, const void *a_pvData, bool a_blAll);
// Two lower-case hex digits a byte, as many whole bytes as a_szHex holds.
void OsSocketHexText(const void *a_pvData, size_t a_sizetData, char *a_szHex, size_t a_sizetHex);
