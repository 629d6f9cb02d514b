/*
 * Runs TLS client sessions through OpenSSL over memory buffers. The caller feeds received bytes
 * with OsPlatTlsFeed, steps the session with OsPlatTlsHandshake, OsPlatTlsRead or OsPlatTlsWrite,
 * and takes the bytes to send with OsPlatTlsTake. Credentials wrap an SSL_CTX with its settings
 * and a reference count. Credentials without a certificate of their own sit in one shared slot
 * under a mutex and are reused while the settings match. Each session points through ex-data at
 * the caller's context, which is passed to the client-certificate hook.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// lRefs counts each holder, including the shared slot while the credentials sit in it; the last
// release frees the context.
struct OsPlatTlsCred {
    SSL_CTX *pctx;
    OsPlatTlsCredConfig config;
    std::atomic<int32_t> lRefs;
};

// pbioIn holds bytes from the peer and pbioOut holds bytes for the peer; both belong to pssl once
// attached. szError holds the last failure text and is cleared at the start of each step.
struct OsPlatTls {
    SSL *pssl;
    BIO *pbioIn;
    BIO *pbioOut;
    char szError[256];
};

namespace {

// The slots that tie an OpenSSL context to its credentials and a session
// to its caller's context.
int CredIndex()
{
    static const int s_lIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_lIndex;
}

int SessionIndex()
{
    static const int s_lIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_lIndex;
}

// Credentials without a certificate of their own are shared by every
// client with the same settings: a new context per handshake costs about
// as much as the client's part of the handshake.
std::mutex s_mutexShared;
OsPlatTlsCred *s_pcredShared = nullptr;

// The certificate and hook are compared by pointer. Only certificate-less credentials are ever
// shared, so a match also needs a null pcert.
bool SameSettings(const OsPlatTlsCredConfig &a_config, const OsPlatTlsCredConfig &a_configOther)
{
    return a_config.lMinVersion == a_configOther.lMinVersion && a_config.lMaxVersion == a_configOther.lMaxVersion &&
           a_config.blVerify == a_configOther.blVerify && a_config.pcert == a_configOther.pcert &&
           a_config.pfnClientCert == a_configOther.pfnClientCert;
}

// OpenSSL's client-certificate callback: hands the server's issuer list to
// the credentials' hook, and its certificate (a reference of its own) back.
int ClientCertCallback(SSL *a_pssl, X509 **a_ppx509, EVP_PKEY **a_ppkey)
{
    const auto *pcred =
        static_cast<const OsPlatTlsCred *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(a_pssl), CredIndex()));
    if (pcred == nullptr || pcred->config.pfnClientCert == nullptr) {
        return 0;
    }
    const STACK_OF(X509_NAME) *pstackName = SSL_get_client_CA_list(a_pssl);
    // A server that names no issuers gives an empty list, and the hook is still called.
    int lCount = pstackName != nullptr ? sk_X509_NAME_num(pstackName) : 0;
    std::vector<uint8_t *> apu8Name;
    std::vector<size_t> asizetName;
    for (int lAt = 0; lAt < lCount; ++lAt) {
        uint8_t *pu8Name = nullptr;
        int lLength = i2d_X509_NAME(sk_X509_NAME_value(pstackName, lAt), &pu8Name);
        if (lLength > 0) {
            apu8Name.push_back(pu8Name);
            asizetName.push_back(static_cast<size_t>(lLength));
        }
    }
    OsPlatCert *pcert = pcred->config.pfnClientCert(apu8Name.data(), asizetName.data(), apu8Name.size(),
                                                    SSL_get_ex_data(a_pssl, SessionIndex()));
    // i2d_X509_NAME allocated each encoding, so each is freed once the hook has returned.
    for (uint8_t *pu8Name : apu8Name) {
        OPENSSL_free(pu8Name);
    }
    int lHave = 0;
    if (pcert != nullptr && OsPlatCertKey(pcert) != nullptr) {
        // OpenSSL takes ownership of what the callback returns, and pcert is freed below, so the
        // certificate and key each get an extra reference first.
        X509_up_ref(OsPlatCertX509(pcert));
        EVP_PKEY_up_ref(OsPlatCertKey(pcert));
        *a_ppx509 = OsPlatCertX509(pcert);
        *a_ppkey = OsPlatCertKey(pcert);
        lHave = 1;
    }
    OsPlatCertFree(pcert);
    // Returning 0 lets the handshake go on without a client certificate.
    return lHave;
}

bool ConfigureCtx(SSL_CTX *a_pctx, const OsPlatTlsCredConfig *a_pconfig)
{
    // Renegotiation is refused outright; nothing here needs it.
    SSL_CTX_set_options(a_pctx, SSL_OP_NO_RENEGOTIATION);
    // A version of 0 leaves OpenSSL's default bound in place.
    if (a_pconfig->lMinVersion != 0 && SSL_CTX_set_min_proto_version(a_pctx, a_pconfig->lMinVersion) != 1) {
        return false;
    }
    if (a_pconfig->lMaxVersion != 0 && SSL_CTX_set_max_proto_version(a_pctx, a_pconfig->lMaxVersion) != 1) {
        return false;
    }
    if (a_pconfig->blVerify) {
        SSL_CTX_set_verify(a_pctx, SSL_VERIFY_PEER, nullptr);
        X509_STORE *pstore = OsPlatCertAnchorStore();
        if (pstore == nullptr) {
            return false;
        }
        // set1 takes its own reference to the store, so the one from OsPlatCertAnchorStore is
        // dropped.
        SSL_CTX_set1_cert_store(a_pctx, pstore);
        X509_STORE_free(pstore);
    } else {
        SSL_CTX_set_verify(a_pctx, SSL_VERIFY_NONE, nullptr);
    }
    // A certificate without a private key fails the whole configuration.
    if (a_pconfig->pcert != nullptr &&
        (OsPlatCertKey(a_pconfig->pcert) == nullptr ||
         SSL_CTX_use_certificate(a_pctx, OsPlatCertX509(a_pconfig->pcert)) != 1 ||
         SSL_CTX_use_PrivateKey(a_pctx, OsPlatCertKey(a_pconfig->pcert)) != 1)) {
        return false;
    }
    SSL_CTX_set_client_cert_cb(a_pctx, ClientCertCallback);
    return true;
}

// Maps a failed OpenSSL step: want-read means more bytes must be fed, and zero-return means the
// peer closed cleanly. For any other error, the verification failure text wins over the latest
// queued error. The queue is cleared so the next step starts clean.
EOSPLATTLS Outcome(OsPlatTls *a_ptls, int a_lResult)
{
    int lError = SSL_get_error(a_ptls->pssl, a_lResult);
    if (lError == SSL_ERROR_WANT_READ) {
        return OS_PLATTLS_WANTREAD;
    }
    if (lError == SSL_ERROR_ZERO_RETURN) {
        return OS_PLATTLS_CLOSED;
    }
    long lVerify = SSL_get_verify_result(a_ptls->pssl);
    if (lVerify != X509_V_OK) {
        snprintf(a_ptls->szError, sizeof(a_ptls->szError), "%s", X509_verify_cert_error_string(lVerify));
    } else {
        ERR_error_string_n(ERR_peek_last_error(), a_ptls->szError, sizeof(a_ptls->szError));
    }
    ERR_clear_error();
    return OS_PLATTLS_FAIL;
}

} // namespace

EOSSTS OsPlatTlsCredCreate(const OsPlatTlsCredConfig *a_pconfig, OsPlatTlsCred **a_ppcred)
{
    if (a_pconfig == nullptr || a_ppcred == nullptr) {
        return OS_STS_BADARG;
    }
    std::lock_guard<std::mutex> lock(s_mutexShared);
    // On a match, the shared credentials gain a reference for this caller.
    if (s_pcredShared != nullptr && SameSettings(s_pcredShared->config, *a_pconfig)) {
        s_pcredShared->lRefs.fetch_add(1);
        *a_ppcred = s_pcredShared;
        return OS_STS_SUCCESS;
    }
    auto *pcred = new (std::nothrow) OsPlatTlsCred();
    if (pcred == nullptr) {
        return OS_STS_NOMEMORY;
    }
    pcred->pctx = SSL_CTX_new(TLS_client_method());
    pcred->config = *a_pconfig;
    pcred->lRefs.store(1);
    // A failure here frees the half-built credentials through the normal release, which drops
    // their only reference.
    if (pcred->pctx == nullptr || CredIndex() < 0 || SessionIndex() < 0 ||
        SSL_CTX_set_ex_data(pcred->pctx, CredIndex(), pcred) != 1 || !ConfigureCtx(pcred->pctx, a_pconfig)) {
        ERR_clear_error();
        OsPlatTlsCredFree(pcred);
        return OS_STS_FAIL;
    }
    // The replaced shared credentials lose the slot's reference but live on for callers still
    // holding them. The new credentials get a second reference, which belongs to the slot.
    if (a_pconfig->pcert == nullptr) {
        OsPlatTlsCredFree(s_pcredShared);
        pcred->lRefs.fetch_add(1);
        s_pcredShared = pcred;
    }
    *a_ppcred = pcred;
    return OS_STS_SUCCESS;
}

void OsPlatTlsCredFree(OsPlatTlsCred *a_pcred)
{
    // fetch_sub returns the old count, so only the release that takes it from 1 to 0 frees the
    // credentials.
    if (a_pcred == nullptr || a_pcred->lRefs.fetch_sub(1) != 1) {
        return;
    }
    SSL_CTX_free(a_pcred->pctx);
    delete a_pcred;
}

void OsPlatTlsCredReset()
{
    std::lock_guard<std::mutex> lock(s_mutexShared);
    // Only the slot's reference is dropped; credentials still in use live on.
    OsPlatTlsCredFree(s_pcredShared);
    s_pcredShared = nullptr;
}

EOSSTS OsPlatTlsCreate(OsPlatTlsCred *a_pcred, const char *a_szHost, void *a_pvContext, OsPlatTls **a_pptls)
{
    if (a_pcred == nullptr || a_szHost == nullptr || a_pptls == nullptr) {
        return OS_STS_BADARG;
    }
    auto *ptls = new (std::nothrow) OsPlatTls();
    if (ptls == nullptr) {
        return OS_STS_NOMEMORY;
    }
    ptls->pssl = SSL_new(a_pcred->pctx);
    ptls->pbioIn = BIO_new(BIO_s_mem());
    ptls->pbioOut = BIO_new(BIO_s_mem());
    if (ptls->pssl == nullptr || ptls->pbioIn == nullptr || ptls->pbioOut == nullptr ||
        SSL_set_ex_data(ptls->pssl, SessionIndex(), a_pvContext) != 1) {
        BIO_free(ptls->pbioIn);
        BIO_free(ptls->pbioOut);
        SSL_free(ptls->pssl);
        delete ptls;
        ERR_clear_error();
        return OS_STS_NOMEMORY;
    }
    // An empty input is "more to come", never the end of the stream.
    BIO_set_mem_eof_return(ptls->pbioIn, -1);
    // From here the SSL owns both BIOs and OsPlatTlsFree releases them with pssl. Before this
    // point, the failure path frees them one by one.
    SSL_set_bio(ptls->pssl, ptls->pbioIn, ptls->pbioOut);
    SSL_set_connect_state(ptls->pssl);
    // One trailing dot names the same host, and server names go without it.
    std::string szHost(a_szHost);
    if (szHost.size() > 1 && szHost.back() == '.') {
        szHost.pop_back();
    }
    // OpenSSL would read a leading dot as "any name below".
    bool blSet = szHost[0] != '.';
    if (blSet && OsPlatCertIsAddress(szHost.c_str())) {
        // Address literals are matched against the certificate's IP entries and are not sent as a
        // server name.
        blSet = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ptls->pssl), szHost.c_str()) == 1;
    } else if (blSet && !szHost.empty()) {
        blSet = SSL_set1_host(ptls->pssl, szHost.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ptls->pssl, szHost.c_str()) == 1;
    }
    if (!blSet) {
        OsPlatTlsFree(ptls);
        ERR_clear_error();
        return OS_STS_BADARG;
    }
    *a_pptls = ptls;
    return OS_STS_SUCCESS;
}

void OsPlatTlsFree(OsPlatTls *a_ptls)
{
    if (a_ptls == nullptr) {
        return;
    }
    SSL_free(a_ptls->pssl);
    delete a_ptls;
}

void OsPlatTlsClose(OsPlatTls *a_ptls)
{
    // Quiet shutdown marks the session closed without sending a close alert.
    SSL_set_quiet_shutdown(a_ptls->pssl, 1);
    SSL_shutdown(a_ptls->pssl);
    ERR_clear_error();
}

EOSSTS OsPlatTlsFeed(OsPlatTls *a_ptls, const void *a_pvData, size_t a_sizetData)
{
    // BIO_write takes an int length.
    if (a_sizetData > INT_MAX) {
        return OS_STS_BADARG;
    }
    if (a_sizetData == 0) {
        return OS_STS_SUCCESS;
    }
    return BIO_write(a_ptls->pbioIn, a_pvData, static_cast<int>(a_sizetData)) == static_cast<int>(a_sizetData)
               ? OS_STS_SUCCESS
               : OS_STS_NOMEMORY;
}

size_t OsPlatTlsFed(OsPlatTls *a_ptls)
{
    return BIO_ctrl_pending(a_ptls->pbioIn);
}

size_t OsPlatTlsTake(OsPlatTls *a_ptls, void *a_pvBuffer, size_t a_sizetBuffer)
{
    // Returns 0 when nothing is waiting to be sent.
    int lRead = BIO_read(a_ptls->pbioOut, a_pvBuffer, static_cast<int>(std::min<size_t>(a_sizetBuffer, INT_MAX)));
    return lRead > 0 ? static_cast<size_t>(lRead) : 0;
}

EOSPLATTLS OsPlatTlsHandshake(OsPlatTls *a_ptls)
{
    a_ptls->szError[0] = '\0';
    int lResult = SSL_do_handshake(a_ptls->pssl);
    return lResult == 1 ? OS_PLATTLS_DONE : Outcome(a_ptls, lResult);
}

EOSPLATTLS OsPlatTlsRead(OsPlatTls *a_ptls, void *a_pvBuffer, size_t a_sizetBuffer, size_t *a_psizetRead)
{
    a_ptls->szError[0] = '\0';
    *a_psizetRead = 0;
    size_t sizetRead = 0;
    int lResult = SSL_read_ex(a_ptls->pssl, a_pvBuffer, a_sizetBuffer, &sizetRead);
    if (lResult == 1) {
        *a_psizetRead = sizetRead;
        return OS_PLATTLS_DONE;
    }
    return Outcome(a_ptls, lResult);
}

EOSPLATTLS OsPlatTlsWrite(OsPlatTls *a_ptls, const void *a_pvData, size_t a_sizetData)
{
    a_ptls->szError[0] = '\0';
    size_t sizetWritten = 0;
    int lResult = SSL_write_ex(a_ptls->pssl, a_pvData, a_sizetData, &sizetWritten);
    // Only a write of every byte counts as DONE.
    return lResult == 1 && sizetWritten == a_sizetData ? OS_PLATTLS_DONE : Outcome(a_ptls, lResult);
}

size_t OsPlatTlsPending(OsPlatTls *a_ptls)
{
    // Counts decrypted bytes already buffered in the session, which a read returns without more
    // input.
    int lPending = SSL_pending(a_ptls->pssl);
    return lPending > 0 ? static_cast<size_t>(lPending) : 0;
}

OsPlatCert *OsPlatTlsPeerCert(OsPlatTls *a_ptls)
{
    X509 *px509 = SSL_get1_peer_certificate(a_ptls->pssl);
    if (px509 == nullptr) {
        return nullptr;
    }
    OsPlatCert *pcert = OsPlatCertWrap(px509, SSL_get_peer_cert_chain(a_ptls->pssl));
    // Drops the reference SSL_get1_peer_certificate took, once the wrapper is built.
    X509_free(px509);
    return pcert;
}

int32_t OsPlatTlsVersion(OsPlatTls *a_ptls)
{
    if (SSL_is_init_finished(a_ptls->pssl) != 1) {
        return 0;
    }
    int lVersion = SSL_version(a_ptls->pssl);
    // Protocol numbers are major << 8 | minor, so 0x0303 (TLS 1.2) gives 303 and 0x0304 gives 304.
    return (lVersion >> 8) * 100 + (lVersion & 0xFF);
}

void OsPlatTlsError(OsPlatTls *a_ptls, char *a_szText, size_t a_sizetText)
{
    snprintf(a_szText, a_sizetText, "%s", a_ptls->szError);
}

const OsPlatTlsTable *OsPlatTlsInterface()
{
    // One static table serves the whole process, naming the provider and its three step functions.
    static const OsPlatTlsTable s_osplattlstable = {"OpenSSL", OsPlatTlsHandshake, OsPlatTlsRead, OsPlatTlsWrite};
    return &s_osplattlstable;
}
