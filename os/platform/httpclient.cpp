/*
 * Runs HTTP and HTTPS requests through libcurl. OsPlatHttpGlobalInit sets up libcurl once;
 * OsPlatHttpCreate makes the multi handle that OsPlatHttpPerform drives. Perform builds the header
 * and resolve lists, makes an easy handle, sets it up in SetOptions and adds it to the multi
 * handle; Drive then alternates perform and poll until the transfer ends or the cancel flag is
 * set. Headers and body bytes go straight to the request's callbacks through an HttpTransfer on
 * Perform's stack, which also tracks byte movement for the idle limit. ResultOf turns libcurl's
 * code and the transfer's flags into one EOSPLATHTTP.
 */
#include "httpclient.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

struct OsPlatHttp {
    CURLM *pmulti;
};

namespace {

// The base of the connect limit; for HTTPS, SetOptions adds the request's time-out to it.
constexpr long kConnectMs = 2000;
// Added to the request's time-out before that sum is doubled into the overall limit.
constexpr long kOverallExtraMs = 1000;
// The longest single curl_multi_poll sleep in Drive, after which the cancel flag is read again.
constexpr int kPollMs = 1000;
// The buffer for the certificate's PEM text, reused for the key's.
constexpr size_t kPemSize = 65536;
constexpr size_t kPathSize = 4096;
constexpr const char *kAgent = "ZVS HttpRequest/1.0";

// Guards s_blGlobal, so concurrent init and cleanup calls run curl_global_init and
// curl_global_cleanup one at a time.
std::mutex s_mutexGlobal;
bool s_blGlobal = false;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// State shared by the three callbacks through their context pointer; it lives on
// OsPlatHttpPerform's stack for the whole transfer. offMoved is the last total of bytes down plus
// up. blIdle and blCancelled record why the progress callback stopped the transfer.
struct HttpTransfer {
    const OsPlatHttpRequest *prequest;
    int64_t s64LastMoveMs;
    curl_off_t offMoved;
    bool blIdle;
    bool blCancelled;
};

size_t HeaderCallback(char *a_pch, size_t a_sizetSize, size_t a_sizetCount, void *a_pvContext)
{
    auto *ptransfer = static_cast<HttpTransfer *>(a_pvContext);
    size_t sizetTotal = a_sizetSize * a_sizetCount;
    size_t sizetLine = sizetTotal;
    // Trailing CR and LF are cut, so pfnHeader gets each line without its ending, and the blank
    // line that closes the header block is not passed at all.
    while (sizetLine > 0 && (a_pch[sizetLine - 1] == '\n' || a_pch[sizetLine - 1] == '\r')) {
        --sizetLine;
    }
    if (sizetLine > 0 && ptransfer->prequest->pfnHeader != nullptr) {
        ptransfer->prequest->pfnHeader(a_pch, sizetLine, ptransfer->prequest->pvContext);
    }
    // The full size is returned, trimmed or not, because libcurl treats any other count as a
    // failure.
    return sizetTotal;
}

size_t BodyCallback(char *a_pch, size_t a_sizetSize, size_t a_sizetCount, void *a_pvContext)
{
    auto *ptransfer = static_cast<HttpTransfer *>(a_pvContext);
    size_t sizetTotal = a_sizetSize * a_sizetCount;
    // A pfnBody that answers false stops the transfer with a write error, which ResultOf reports
    // as OS_PLATHTTP_FAIL.
    if (ptransfer->prequest->pfnBody != nullptr &&
        !ptransfer->prequest->pfnBody(a_pch, sizetTotal, ptransfer->prequest->pvContext)) {
        return CURL_WRITEFUNC_ERROR;
    }
    return sizetTotal;
}

// The idle limit: libcurl's own low-speed limit counts in whole seconds.
int ProgressCallback(void *a_pvContext, curl_off_t, curl_off_t a_offDown, curl_off_t, curl_off_t a_offUp)
{
    auto *ptransfer = static_cast<HttpTransfer *>(a_pvContext);
    // A nonzero return aborts the transfer; blCancelled is what lets ResultOf report it as
    // cancelled.
    if (ptransfer->prequest->pblCancel != nullptr && ptransfer->prequest->pblCancel->load()) {
        ptransfer->blCancelled = true;
        return 1;
    }
    int64_t s64Now = NowMs();
    // Any change in the byte total restarts the idle clock.
    if (a_offDown + a_offUp != ptransfer->offMoved) {
        ptransfer->offMoved = a_offDown + a_offUp;
        ptransfer->s64LastMoveMs = s64Now;
        return 0;
    }
    // Example: with lTimeout 5000 and the total unchanged since 10000 ms, the first progress call
    // at or after 15000 ms stops the transfer. A negative lTimeout means no idle limit.
    if (ptransfer->prequest->lTimeout >= 0 && s64Now - ptransfer->s64LastMoveMs >= ptransfer->prequest->lTimeout) {
        ptransfer->blIdle = true;
        return 1;
    }
    return 0;
}

bool IsTlsFailure(CURLcode a_curlcode)
{
    switch (a_curlcode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

bool PathExists(const char *a_szPath, bool a_blFolder)
{
    struct stat statbuf {};
    // stat follows links. The path must exist and be a folder exactly when a_blFolder asks for
    // one.
    return stat(a_szPath, &statbuf) == 0 && S_ISDIR(statbuf.st_mode) == a_blFolder;
}

// The same anchors as the TLS client's.
void SetAnchors(CURL *a_pcurl, bool a_blVerify)
{
    curl_easy_setopt(a_pcurl, CURLOPT_SSL_VERIFYPEER, a_blVerify ? 1L : 0L);
    curl_easy_setopt(a_pcurl, CURLOPT_SSL_VERIFYHOST, a_blVerify ? 2L : 0L);
    char szFile[kPathSize];
    char szDir[kPathSize];
    OsPlatCertAnchorPaths(szFile, sizeof(szFile), szDir, sizeof(szDir));
    // Each anchor is set only if it exists with the right type; otherwise that option is set to
    // null.
    curl_easy_setopt(a_pcurl, CURLOPT_CAINFO, PathExists(szFile, false) ? szFile : nullptr);
    curl_easy_setopt(a_pcurl, CURLOPT_CAPATH, PathExists(szDir, true) ? szDir : nullptr);
}

// The blobs are copied by libcurl; the key text is wiped here.
bool SetClientCert(CURL *a_pcurl, const OsPlatCert *a_pcert)
{
    if (a_pcert == nullptr) {
        return true;
    }
    auto *pszPem = new (std::nothrow) char[kPemSize];
    // On a conversion failure no blob is set, and SetOptions then fails the request.
    if (pszPem == nullptr || OsPlatCertToPem(a_pcert, pszPem, kPemSize) != OS_STS_SUCCESS) {
        delete[] pszPem;
        return false;
    }
    // The length leaves out the terminator. The same blob record is reused for the key with only
    // its length changed.
    curl_blob curlblob{pszPem, strlen(pszPem), CURL_BLOB_COPY};
    bool blOk = curl_easy_setopt(a_pcurl, CURLOPT_SSLCERT_BLOB, &curlblob) == CURLE_OK;
    blOk = blOk && OsPlatCertKeyToPem(a_pcert, pszPem, kPemSize) == OS_STS_SUCCESS;
    if (blOk) {
        curlblob.len = strlen(pszPem);
        blOk = curl_easy_setopt(a_pcurl, CURLOPT_SSLKEY_BLOB, &curlblob) == CURLE_OK;
    }
    // The whole buffer is zeroed before it is freed, on success and failure alike.
    explicit_bzero(pszPem, kPemSize);
    delete[] pszPem;
    return blOk;
}

bool SetOptions(CURL *a_pcurl, const OsPlatHttpRequest *a_prequest, HttpTransfer *a_ptransfer,
                curl_slist *a_pslistHeaders, curl_slist *a_pslistResolve)
{
    bool blHttps = strncasecmp(a_prequest->szUrl, "https:", 6) == 0;
    // Example: HTTPS with lTimeout 3000 gives connect 5000 ms and overall 2 × 4000 = 8000 ms;
    // plain HTTP gets connect 2000. With lTimeout -1, connect is 2000 and overall is 0, which
    // libcurl reads as no overall limit.
    long lConnect = kConnectMs + (blHttps && a_prequest->lTimeout >= 0 ? a_prequest->lTimeout : 0);
    long lOverall = a_prequest->lTimeout >= 0 ? 2 * (a_prequest->lTimeout + kOverallExtraMs) : 0;
    curl_easy_setopt(a_pcurl, CURLOPT_URL, a_prequest->szUrl);
    curl_easy_setopt(a_pcurl, CURLOPT_USERAGENT, kAgent);
    // An empty proxy string turns off any proxy, including one from the environment.
    curl_easy_setopt(a_pcurl, CURLOPT_PROXY, "");
    curl_easy_setopt(a_pcurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(a_pcurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(a_pcurl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so a 3xx response comes back as the result, with its status.
    curl_easy_setopt(a_pcurl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(a_pcurl, CURLOPT_CUSTOMREQUEST, a_prequest->szVerb);
    // A body is sent only when the request has one.
    if (a_prequest->sizetBody > 0) {
        curl_easy_setopt(a_pcurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a_prequest->sizetBody));
        curl_easy_setopt(a_pcurl, CURLOPT_POSTFIELDS, a_prequest->pvBody);
    }
    curl_easy_setopt(a_pcurl, CURLOPT_HTTPHEADER, a_pslistHeaders);
    curl_easy_setopt(a_pcurl, CURLOPT_RESOLVE, a_pslistResolve);
    curl_easy_setopt(a_pcurl, CURLOPT_CONNECTTIMEOUT_MS, lConnect);
    curl_easy_setopt(a_pcurl, CURLOPT_TIMEOUT_MS, lOverall);
    // Progress must be on for the idle limit and the cancel check in ProgressCallback to run.
    curl_easy_setopt(a_pcurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(a_pcurl, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    curl_easy_setopt(a_pcurl, CURLOPT_XFERINFODATA, a_ptransfer);
    curl_easy_setopt(a_pcurl, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(a_pcurl, CURLOPT_HEADERDATA, a_ptransfer);
    curl_easy_setopt(a_pcurl, CURLOPT_WRITEFUNCTION, &BodyCallback);
    curl_easy_setopt(a_pcurl, CURLOPT_WRITEDATA, a_ptransfer);
    SetAnchors(a_pcurl, a_prequest->blVerify);
    // The client certificate is set last; its failure is the only one reported from here.
    return SetClientCert(a_pcurl, a_prequest->pcert);
}

bool Cancelled(const OsPlatHttpRequest *a_prequest)
{
    return a_prequest->pblCancel != nullptr && a_prequest->pblCancel->load();
}

// Drives the transfer until it ends or is cancelled; the code it ended with.
CURLcode Drive(CURLM *a_pmulti, const OsPlatHttpRequest *a_prequest, HttpTransfer *a_ptransfer)
{
    // Starts at 1 so that the loop runs at least once.
    int lRunning = 1;
    while (lRunning > 0) {
        // The cancel flag is also read here, between polls, and not only in the progress callback.
        if (Cancelled(a_prequest)) {
            a_ptransfer->blCancelled = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        if (curl_multi_perform(a_pmulti, &lRunning) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        // Sleeps until a socket is ready, kPollMs passes or OsPlatHttpWakeup is called.
        if (lRunning > 0 && curl_multi_poll(a_pmulti, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
    }
    int lLeft = 0;
    for (CURLMsg *pcurlmsg = curl_multi_info_read(a_pmulti, &lLeft); pcurlmsg != nullptr;
         pcurlmsg = curl_multi_info_read(a_pmulti, &lLeft)) {
        if (pcurlmsg->msg == CURLMSG_DONE) {
            // The first DONE message read gives the transfer's code.
            return pcurlmsg->data.result;
        }
    }
    // With no DONE message, the transfer is reported as a failure to start.
    return CURLE_FAILED_INIT;
}

EOSPLATHTTP ResultOf(CURLcode a_curlcode, const HttpTransfer *a_ptransfer)
{
    // Cancellation wins even over CURLE_OK.
    if (a_ptransfer->blCancelled) {
        return OS_PLATHTTP_CANCELLED;
    }
    if (a_curlcode == CURLE_OK) {
        return OS_PLATHTTP_DONE;
    }
    // Both the idle limit and libcurl's own connect or overall limits count as a time-out.
    if (a_ptransfer->blIdle || a_curlcode == CURLE_OPERATION_TIMEDOUT) {
        return OS_PLATHTTP_TIMEOUT;
    }
    if (IsTlsFailure(a_curlcode)) {
        return OS_PLATHTTP_TLSFAIL;
    }
    return a_curlcode == CURLE_COULDNT_CONNECT || a_curlcode == CURLE_COULDNT_RESOLVE_HOST ? OS_PLATHTTP_CONNECTFAIL
                                                                                            : OS_PLATHTTP_FAIL;
}

// On an append failure, *a_pblOk is cleared and the list built so far is returned so it can still
// be freed. Nothing here sets the flag true, so one flag collects failures across several calls.
curl_slist *ListOf(const char *const *a_ppsz, size_t a_sizetCount, bool *a_pblOk)
{
    curl_slist *pslist = nullptr;
    for (size_t sizetAt = 0; sizetAt < a_sizetCount; ++sizetAt) {
        curl_slist *pslistNew = curl_slist_append(pslist, a_ppsz[sizetAt]);
        if (pslistNew == nullptr) {
            *a_pblOk = false;
            return pslist;
        }
        pslist = pslistNew;
    }
    return pslist;
}
}

EOSSTS OsPlatHttpGlobalInit()
{
    std::lock_guard<std::mutex> lock(s_mutexGlobal);
    // A failed init leaves the flag false, so a later call tries again.
    if (!s_blGlobal) {
        s_blGlobal = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    return s_blGlobal ? OS_STS_SUCCESS : OS_STS_FAIL;
}

void OsPlatHttpGlobalCleanup()
{
    std::lock_guard<std::mutex> lock(s_mutexGlobal);
    if (s_blGlobal) {
        curl_global_cleanup();
        s_blGlobal = false;
    }
}

EOSSTS OsPlatHttpCreate(OsPlatHttp **a_pphttp)
{
    *a_pphttp = nullptr;
    auto *phttp = new (std::nothrow) OsPlatHttp{curl_multi_init()};
    // A null multi handle is reported as OS_STS_NOMEMORY, and the record is deleted.
    if (phttp == nullptr || phttp->pmulti == nullptr) {
        delete phttp;
        return OS_STS_NOMEMORY;
    }
    *a_pphttp = phttp;
    return OS_STS_SUCCESS;
}

void OsPlatHttpFree(OsPlatHttp *a_phttp)
{
    if (a_phttp == nullptr) {
        return;
    }
    curl_multi_cleanup(a_phttp->pmulti);
    delete a_phttp;
}

void OsPlatHttpWakeup(OsPlatHttp *a_phttp)
{
    if (a_phttp != nullptr) {
        // Wakes a curl_multi_poll in Drive on this multi handle, such as after the cancel flag is
        // set from another thread.
        curl_multi_wakeup(a_phttp->pmulti);
    }
}

EOSPLATHTTP OsPlatHttpPerform(OsPlatHttp *a_phttp, const OsPlatHttpRequest *a_prequest, int32_t *a_plStatus)
{
    *a_plStatus = 0;
    // The idle clock starts at the call, so a transfer that never moves a byte counts as idle from
    // here.
    HttpTransfer transfer{a_prequest, NowMs(), 0, false, false};
    bool blOk = true;
    curl_slist *pslistHeaders = ListOf(a_prequest->ppszHeaders, a_prequest->sizetHeaders, &blOk);
    curl_slist *pslistResolve = a_prequest->szResolve != nullptr ? ListOf(&a_prequest->szResolve, 1, &blOk) : nullptr;
    // If either list failed, no easy handle is made and the result is OS_PLATHTTP_FAIL, with
    // status 0.
    CURL *pcurl = blOk ? curl_easy_init() : nullptr;
    EOSPLATHTTP eosplathttp = OS_PLATHTTP_FAIL;
    if (pcurl != nullptr && SetOptions(pcurl, a_prequest, &transfer, pslistHeaders, pslistResolve) &&
        curl_multi_add_handle(a_phttp->pmulti, pcurl) == CURLM_OK) {
        CURLcode curlcode = Drive(a_phttp->pmulti, a_prequest, &transfer);
        long lStatus = 0;
        curl_easy_getinfo(pcurl, CURLINFO_RESPONSE_CODE, &lStatus);
        *a_plStatus = static_cast<int32_t>(lStatus);
        eosplathttp = ResultOf(curlcode, &transfer);
        // The easy handle is taken out of the multi handle before cleanup, so the multi handle can
        // serve the next request.
        curl_multi_remove_handle(a_phttp->pmulti, pcurl);
    }
    curl_easy_cleanup(pcurl);
    curl_slist_free_all(pslistResolve);
    curl_slist_free_all(pslistHeaders);
    return eosplathttp;
}
