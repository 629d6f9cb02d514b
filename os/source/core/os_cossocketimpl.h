// The socket object's implementation block, shared by the TCP and the local
// halves of the component.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "os_cossocket.h"
#include "os_types.h"

class COsRingBuffer;
class COsSync;
class COsThread;
struct OsPlatHandle;

constexpr int OS_SOCKET_SLOTS = 9;
constexpr int OS_SOCKET_SLOTREAD = 3;
constexpr int OS_SOCKET_SLOTWRITE = 4;
constexpr size_t OS_SOCKET_NAMESIZE = 512;
constexpr size_t OS_SOCKET_HOSTSIZE = 512;
constexpr size_t OS_SOCKET_HOSTNAMESIZE = 256;
constexpr size_t OS_SOCKET_EVENTNAMESIZE = OS_SOCKET_NAMESIZE + 32;

// Zero-filled from the C heap; descriptors are set to -1 right after.
class CSSLClient;
struct OsSocketHttp;

constexpr size_t OS_SOCKET_HTTPHEADERSIZE = 131072;
constexpr int32_t OS_SOCKET_HTTPHEADERLINES = 64;
constexpr size_t OS_SOCKET_HTTPHOSTSIZE = 256;
constexpr size_t OS_SOCKET_HTTPPATHSIZE = 1025;

struct OsSocketState {
    int32_t lWriteRetries;
    int32_t lLocalRetries;
    int32_t lWriteRetryDelay;
    int32_t eossockettype;
    char szHost[OS_SOCKET_HOSTSIZE];
    char szHostName[OS_SOCKET_HOSTNAMESIZE];
    int32_t lLocalRetryDelay;
    int32_t lRingSize;
    uint8_t blConnectFlag;
    char aszName[OS_SOCKET_SLOTS][OS_SOCKET_NAMESIZE];
    char szEventWaitMessage[OS_SOCKET_NAMESIZE];
    COsRingBuffer *aposringbuffer[OS_SOCKET_SLOTS];
    COsSync *apossyncOkToRead[OS_SOCKET_SLOTS];
    COsSync *apossyncOkToWrite[OS_SOCKET_SLOTS];
    COsSync *apossyncCancel[OS_SOCKET_SLOTS];
    // The connector's own cancel: the named one belongs to the creator's group.
    OsPlatHandle *hLocalCancel;
    // The other side of a local socket, watched by every ring wait.
    OsPlatHandle *hPeer;
    // Manual-reset, as a socket event is.
    OsPlatHandle *hCancel;
    OsPlatHandle *hProcess;
    int lListenFd;
    int lSocketFd;
    uint16_t u16Port;
    // A read of this connection had to wait: reads wait before they try.
    bool blReadWaited;
    sockaddr_in sockaddrin;
    // Taken by Cancel and by Disconnect while it closes the events Cancel sets.
    uint32_t u32CancelLock;
    // The TLS session over this connection, or null for clear text.
    CSSLClient *psslclient;
    // The HTTP request channel (os_cossockethttp.cpp).
    OsSocketHttp *psockethttp;
};

// The raw response headers as UTF-16 lines, at most
// OS_SOCKET_HTTPHEADERLINES - 1 of them.
struct OsSocketHttpHeaders {
    char16_t *pwszBuffer; // OS_SOCKET_HTTPHEADERSIZE bytes
    size_t sizetUsed;     // in units
    char16_t *apwszLine[OS_SOCKET_HTTPHEADERLINES];
    int32_t lLines;
};
// Adds one raw line (no line end); a status line starts the table anew.
// What does not fit is dropped.
void OsSocketHttpHeaderLine(OsSocketHttpHeaders *a_pheaders, const char *a_pchLine, size_t a_sizetLine);

struct OsSocketHttpUrl {
    bool blHttps;
    uint16_t u16Port;
    char szHost[OS_SOCKET_HTTPHOSTSIZE];
    char szPath[OS_SOCKET_HTTPPATHSIZE]; // from the first '/', or empty
};
// Splits "http://" or "https://", host, optional ":port" and path; the
// scheme decides TLS and the default port. False for a host that is empty,
// too long or outside [A-Za-z0-9.-_].
bool OsSocketHttpSplitUrl(const char *a_szUrl, OsSocketHttpUrl *a_purl);

// The channel's block, made with the object; null when it cannot be.
OsSocketHttp *OsSocketHttpCreate();
// Marks the object closing, breaks off a running request and waits
// (bounded) for it to end, then frees the block. One that does not end in
// time keeps its block.
void OsSocketHttpFree(OsSocketHttp *a_psockethttp);
// The HTTP step of Disconnect: breaks off a request, clears the closed
// flag, and frees the reply buffer once no request runs.
void OsSocketHttpDisconnect(OsSocketHttp *a_psockethttp);
// Ends the process-wide HTTP client.
void OsSocketHttpTerminateStatic();

// The type a Connect takes from its host and port: 1 for TCP, 3 to 8 for
// "@SHAREDMEMORY" and "@MESSAGEQUEUE", 0 for a local port that names neither
// direction.
int32_t OsSocketLocalType(const char *a_szHost, const char *a_szPort);

// The time left of a wait that began at a_s64StartMs (monotonic); -1 stays
// -1, a passed deadline is 0, never "without limit".
int32_t OsSocketTimeLeft(int32_t a_lTimeout, int64_t a_s64StartMs);

class COsSocketImpl {
public:
    OsSocketState *m_posstate;

    EOSSTS Connect(const char *a_szHost, const char *a_szPort, const char *a_szTag, uint64_t a_u64ProcessId,
                   uint8_t a_blFlag, int32_t a_lTimeout, bool a_blLogErrors, bool a_blNoDelay, int32_t a_lTlsMode);
    EOSSTS SocketCreate(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype, const char *a_szTag);
    EOSSTS Listen(int32_t a_lBacklog);
    EOSSTS Accept(int32_t a_lTimeout, COsThread *a_posthread, COsSync *a_possyncCancel);
    // A null request is not asked; a read request of 1 is accept, 2 connect,
    // else read. Each answers 1 when it happened (a write time-out 2).
    EOSSTS Select(int32_t *a_plRead, int32_t *a_plWrite, int32_t *a_plException, int32_t a_lTimeout,
                  COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blLog);
    EOSSTS Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blQuiet);
    EOSSTS ReadString(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout);
    EOSSTS Write(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, int32_t a_lTimeout,
                 bool a_blLog);
    void Cancel();
    EOSSTS Disconnect(bool a_blGraceful);
    EOSSTS GetName(char *a_szHost, size_t a_sizetHost, char *a_szPort, size_t a_sizetPort);
    EOSSTS GetBufferSizes(int32_t *a_plSend, int32_t *a_plReceive);
    EOSSTS SetBufferSizes(int32_t a_lSend, int32_t a_lReceive);
    // The TLS session on a connected socket. OS_STS_NOTSUPPORTED when the
    // peer never answered as a TLS server, the one case clear text may follow.
    EOSSTS ConnectTls(uint32_t a_u32Timeout);
    // The connection's own bytes, under TLS the records.
    EOSSTS ReadRaw(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                   COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blQuiet);
    EOSSTS WriteRaw(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, int32_t a_lTimeout,
                    bool a_blLog);

    int32_t Type();
    void SetType(int32_t a_eossockettype);

    // Local sockets (os_cossocketlocal.cpp).
    EOSSTS BuildName(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype, const char *a_szTag,
                   bool a_blCreating);
    EOSSTS SharedMemoryCreate(int a_lSlot, bool a_blCreating);
    EOSSTS LocalCreate(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype, const char *a_szTag);
    EOSSTS LocalConnect(const char *a_szPort, int32_t a_eossockettype, const char *a_szTag, uint64_t a_u64ProcessId);
    EOSSTS LocalAccept(int32_t a_lTimeout, COsThread *a_posthread);
    EOSSTS LocalRead(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout);
    EOSSTS LocalWrite(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, int32_t a_lTimeout);
    void LocalCancel();
    void LocalDisconnect();

private:
    EOSSTS ConnectTcp(const char *a_szHost, const char *a_szPort, uint64_t a_u64ProcessId, int32_t a_lTimeout,
                      bool a_blLogErrors, bool a_blNoDelay);
    int OpenSocket(const char *a_szWhere);
    EOSSTS CreateCancelEvent();
    EOSSTS WaitConnected(int32_t a_lTimeout, bool a_blLogErrors);
    EOSSTS WaitSocket(short a_sEvents, int32_t a_lTimeout, COsThread *a_posthread, COsSync *a_possyncCancel,
                      size_t *a_psizetSource, short *a_psRevents);
    EOSSTS Receive(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read);
    EOSSTS WaitReadable(int32_t a_lTimeout, int32_t a_lLeft, COsThread *a_posthread, COsSync *a_possyncCancel,
                        bool a_blQuiet);
    EOSSTS WaitWritable(int32_t a_lTimeout, bool a_blLog);
    EOSSTS SendWithRetries(const uint8_t *a_pu8Data, uint32_t a_u32Length, uint32_t *a_pu32Sent, int32_t a_lTimeout,
                           bool a_blLog);
    EOSSTS WriteTls(const uint8_t *a_pu8Data, uint32_t a_u32Length, uint32_t *a_pu32Written, bool a_blLog);
    EOSSTS LocalEventWait(int a_lSlot, COsSync *a_possync, int32_t a_lTimeout);
    EOSSTS UserAreaAccess(COsRingBuffer *a_posringbuffer, uint8_t *a_pu8Area, bool a_blWrite);
    EOSSTS WatchPeer(uint64_t a_u64ProcessId, const COsRingBuffer *a_posringbuffer);
    // The slot's three events, named after the ring; a_aszName gets their
    // names and, last, the base name.
    EOSSTS MakeEvents(int a_lSlot, char (*a_aszName)[OS_SOCKET_EVENTNAMESIZE]);
    EOSSTS CreateEvents(int a_lSlot);
    EOSSTS OpenEvents(int a_lSlot);
    void DrainUntilClosed();
    void CloseTcp();
};
