// Stand-in for the system's HTTP client, over libcurl.
//
// One transfer at a time per handle, driven by the calling thread; every
// curl handle is made and freed in that thread. Another thread may only
// wake a running transfer, after setting the cancel flag it watches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "certificate.h"
#include "os_types.h"

struct OsPlatHttp;

enum EOSPLATHTTP : int32_t {
    OS_PLATHTTP_DONE = 0,
    OS_PLATHTTP_FAIL = 1,
    OS_PLATHTTP_TIMEOUT = 2,
    OS_PLATHTTP_CANCELLED = 3,
    OS_PLATHTTP_TLSFAIL = 4,     // handshake or certificate refused
    OS_PLATHTTP_CONNECTFAIL = 5, // no address for the name, or nobody took the connection
};

// One raw header line without its line end; the empty line that ends a
// block is not passed.
typedef void (*OsPlatHttpHeaderFn)(const char *a_pchLine, size_t a_sizetLine, void *a_pvContext);
// Body bytes; false ends the transfer as a failure.
typedef bool (*OsPlatHttpBodyFn)(const void *a_pvData, size_t a_sizetData, void *a_pvContext);

struct OsPlatHttpRequest {
    const char *szUrl;
    const char *szVerb;
    const void *pvBody;          // sent only with a length above 0
    size_t sizetBody;
    const char *const *ppszHeaders; // "Name: value", or "Name:" to drop the client's own
    size_t sizetHeaders;
    const char *szResolve;       // "host:port:address" to skip the name look-up, or null
    int32_t lTimeout;            // idle limit in ms; -1 only limits the connect
    bool blVerify;               // chain and name of the server's certificate
    const OsPlatCert *pcert;     // client certificate with its key, or null
    const std::atomic<bool> *pblCancel;
    OsPlatHttpHeaderFn pfnHeader;
    OsPlatHttpBodyFn pfnBody;
    void *pvContext;
};

// The library's process-wide start, once until the clean-up.
EOSSTS OsPlatHttpGlobalInit();
void OsPlatHttpGlobalCleanup();

EOSSTS OsPlatHttpCreate(OsPlatHttp **a_pphttp);
// Harmless with null.
void OsPlatHttpFree(OsPlatHttp *a_phttp);
// Ends the wait of a running transfer at once; safe from any thread while
// the handle lives.
void OsPlatHttpWakeup(OsPlatHttp *a_phttp);

// Runs one request to its end. *a_plStatus gets the reply's status code (0
// without one).
EOSPLATHTTP OsPlatHttpPerform(OsPlatHttp *a_phttp, const OsPlatHttpRequest *a_prequest, int32_t *a_plStatus);
