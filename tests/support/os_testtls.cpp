#include "os_testtls.h"

#include <chrono>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os_testenv.h"

namespace {

// Bounds the wait for the one connection in Run and each wait for client bytes in
// ServerConn::Pull; once it passes, the server gives up.
constexpr int kServerWaitMs = 10000;

// BIO_get_mem_data points pch at the BIO's buffer without copying and returns its length, so the
// string must be built before the BIO is freed; the caller hands the BIO over.
std::string BioString(BIO *a_pbio)
{
    char *pch = nullptr;
    long lLength = BIO_get_mem_data(a_pbio, &pch);
    std::string sz(pch, static_cast<size_t>(lLength));
    BIO_free(a_pbio);
    return sz;
}

void AddExt(X509 *a_px509, X509 *a_px509Issuer, int a_lNid, const std::string &a_szValue)
{
    X509V3_CTX x509v3ctx;
    X509V3_set_ctx_nodb(&x509v3ctx);
    // With no configuration database, each value must be a self-contained string such as
    // "DNS:localhost"; issuer and subject are set so that issuer-dependent values can resolve.
    X509V3_set_ctx(&x509v3ctx, a_px509Issuer, a_px509, nullptr, nullptr, 0);
    X509_EXTENSION *pext = X509V3_EXT_conf_nid(nullptr, &x509v3ctx, a_lNid, a_szValue.c_str());
    // A failed ASSERT returns from AddExt alone: the test is marked failed, but the caller goes on
    // to its next step.
    ASSERT_NE(pext, nullptr) << a_szValue;
    // X509_add_ext stores its own duplicate, so pext is still ours to free.
    X509_add_ext(a_px509, pext, -1);
    X509_EXTENSION_free(pext);
}

// Returns true once poll reports any event, which can include hang-up or error even when only
// POLLIN was asked; false means time-out or a poll error other than EINTR.
bool WaitFd(int a_hSocket, short a_sEvents, int a_lTimeout)
{
    struct pollfd pfd = {a_hSocket, a_sEvents, 0};
    int lResult;
    do {
        lResult = poll(&pfd, 1, a_lTimeout);
    } while (lResult < 0 && errno == EINTR);
    return lResult > 0;
}

// send may accept only part of the buffer, so it loops until all is sent. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of SIGPIPE ending the test process. An empty buffer
// returns true without sending.
bool SendAll(int a_hSocket, const void *a_pvData, size_t a_sizetData)
{
    const auto *pu8 = static_cast<const uint8_t *>(a_pvData);
    while (a_sizetData > 0) {
        ssize_t sSent = send(a_hSocket, pu8, a_sizetData, MSG_NOSIGNAL);
        if (sSent < 0 && errno == EINTR) {
            continue;
        }
        if (sSent <= 0) {
            return false;
        }
        pu8 += sSent;
        a_sizetData -= static_cast<size_t>(sSent);
    }
    return true;
}

// The server's side runs OpenSSL over memory too, so that it decides when
// its bytes go out (a greeting together with the last handshake flight).
struct ServerConn {
    SSL *pssl = nullptr;
    BIO *pbioIn = nullptr;
    BIO *pbioOut = nullptr;
    int hSocket = -1;

    // Moves everything OpenSSL has queued in the output BIO to the socket, 16 KiB at a time;
    // BIO_read returns 0 or less once the BIO is empty.
    bool Flush()
    {
        char ach[16384];
        int lRead;
        while ((lRead = BIO_read(pbioOut, ach, sizeof(ach))) > 0) {
            if (!SendAll(hSocket, ach, static_cast<size_t>(lRead))) {
                return false;
            }
        }
        return true;
    }
    // One recv per call, after waiting up to kServerWaitMs. It returns false on time-out, on the
    // peer closing (recv 0), on error, or if the input BIO took fewer bytes than were read.
    bool Pull()
    {
        if (!WaitFd(hSocket, POLLIN, kServerWaitMs)) {
            return false;
        }
        char ach[16384];
        ssize_t sRead = recv(hSocket, ach, sizeof(ach), 0);
        return sRead > 0 && BIO_write(pbioIn, ach, static_cast<int>(sRead)) == sRead;
    }
};

// a_pvArg is the server's m_szServerName; a client that sends no name leaves it empty. It always
// returns OK, so the name never decides whether the handshake goes on.
int ServerNameCallback(SSL *a_pssl, int *, void *a_pvArg)
{
    const char *pszName = SSL_get_servername(a_pssl, TLSEXT_NAMETYPE_host_name);
    *static_cast<std::string *>(a_pvArg) = pszName != nullptr ? pszName : "";
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

OsTestCert::~OsTestCert()
{
    X509_free(px509);
    EVP_PKEY_free(pkey);
}

std::string OsTestCert::CertPem() const
{
    BIO *pbio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pbio, px509);
    return BioString(pbio);
}

std::string OsTestCert::KeyPem() const
{
    BIO *pbio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(pbio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    return BioString(pbio);
}

// With pu8 null, i2d allocates the buffer itself. On failure the length is negative and pu8 stays
// null, so the result is empty.
std::vector<uint8_t> OsTestCert::SubjectDer() const
{
    unsigned char *pu8 = nullptr;
    int lLength = i2d_X509_NAME(X509_get_subject_name(px509), &pu8);
    std::vector<uint8_t> au8(pu8, pu8 + (lLength > 0 ? lLength : 0));
    OPENSSL_free(pu8);
    return au8;
}

void OsTestMakeCert(const OsTestCertSpec &a_spec, OsTestCert *a_pcert)
{
    // The key comes first, because a self-signed certificate (no issuer) is signed below with this
    // same key.
    a_pcert->pkey = EVP_RSA_gen(2048);
    a_pcert->px509 = X509_new();
    ASSERT_NE(a_pcert->pkey, nullptr);
    X509 *px509 = a_pcert->px509;
    X509_set_version(px509, X509_VERSION_3);
    BIGNUM *pbn = BN_new();
    // Uses 64 random bits as the serial, so certificates made in one run are unlikely to share
    // one.
    BN_rand(pbn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(pbn, X509_get_serialNumber(px509));
    BN_free(pbn);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(px509), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(a_spec.szCommonName.c_str()), -1, -1, 0);
    // The subject is set before this point, so a self-signed certificate's issuer name equals its
    // own CN subject.
    const OsTestCert *pcertIssuer = a_spec.pcertIssuer != nullptr ? a_spec.pcertIssuer : a_pcert;
    X509_set_issuer_name(px509, X509_get_subject_name(pcertIssuer->px509));
    // These are offsets in seconds from now. The defaults, -3600 and 86400, make a certificate
    // that is already valid and stays valid for a day.
    X509_gmtime_adj(X509_getm_notBefore(px509), a_spec.lFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(px509), a_spec.lToSeconds);
    X509_set_pubkey(px509, a_pcert->pkey);
    AddExt(px509, pcertIssuer->px509, NID_basic_constraints, a_spec.blCa ? "critical,CA:TRUE" : "CA:FALSE");
    if (a_spec.blCa) {
        AddExt(px509, pcertIssuer->px509, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    std::string szAlt;
    for (const std::string &szDns : a_spec.aszDns) {
        szAlt += (szAlt.empty() ? "" : ",") + std::string("DNS:") + szDns;
    }
    for (const std::string &szIp : a_spec.aszIp) {
        szAlt += (szAlt.empty() ? "" : ",") + std::string("IP:") + szIp;
    }
    if (!szAlt.empty()) {
        AddExt(px509, pcertIssuer->px509, NID_subject_alt_name, szAlt);
    }
    if (a_spec.pszUsage != nullptr) {
        AddExt(px509, pcertIssuer->px509, NID_ext_key_usage, a_spec.pszUsage);
    }
    // Signing must come last, because the signature covers every field and extension added above.
    ASSERT_GT(X509_sign(px509, pcertIssuer->pkey, EVP_sha256()), 0);
}

void OsTestMakeServerCert(const OsTestCert *a_pcertIssuer, OsTestCert *a_pcert, long a_lToSeconds)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = "localhost";
    certspec.aszDns = {"localhost"};
    certspec.aszIp = {"127.0.0.1"};
    certspec.pcertIssuer = a_pcertIssuer;
    certspec.lToSeconds = a_lToSeconds;
    OsTestMakeCert(certspec, a_pcert);
}

SSL_CTX *OsTestServerContext(const OsTestCert &a_cert)
{
    SSL_CTX *pctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(pctx, a_cert.px509);
    SSL_CTX_use_PrivateKey(pctx, a_cert.pkey);
    return pctx;
}

// OpenSSL's default verify paths read SSL_CERT_FILE and SSL_CERT_DIR. Any context in this process
// that loads the defaults therefore trusts only ca.pem, and the empty directory keeps the system's
// hashed certificates out. Existing values are overwritten.
void OsTestTrustOwnCa(const std::string &a_szFolder, const char *a_szCommonName, OsTestCert *a_pcertCa)
{
    OsTestCertSpec certspec;
    certspec.szCommonName = a_szCommonName;
    certspec.blCa = true;
    certspec.pszUsage = nullptr;
    OsTestMakeCert(certspec, a_pcertCa);
    OsTestWriteFile(a_szFolder + "/ca.pem", a_pcertCa->CertPem());
    std::filesystem::create_directories(a_szFolder + "/nocerts");
    setenv("SSL_CERT_FILE", (a_szFolder + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (a_szFolder + "/nocerts").c_str(), 1);
}

void OsTestTrustOwnCaEnd()
{
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

// sin_port stays 0, so the kernel picks a free port, read back by getsockname. The thread starts
// only after m_hListen and m_u16Port are set, since Run uses the socket.
OsTestTlsServer::OsTestTlsServer(const OsTestTlsServerConfig &a_config) : m_config(a_config)
{
    m_hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(sin);
    EXPECT_EQ(bind(m_hListen, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(listen(m_hListen, 4), 0);
    EXPECT_EQ(getsockname(m_hListen, reinterpret_cast<struct sockaddr *>(&sin), &socklen), 0);
    m_u16Port = ntohs(sin.sin_port);
    m_thread = std::thread([this] { Run(); });
}

// Stop is set before joining so that the Silent, Trickle and Echo loops end. The listening socket
// is closed only after the thread that polls it has finished.
OsTestTlsServer::~OsTestTlsServer()
{
    m_blStop = true;
    Join();
    close(m_hListen);
}

void OsTestTlsServer::Join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Serves only the first connection; if none arrives within kServerWaitMs the thread ends without
// serving.
void OsTestTlsServer::Run()
{
    if (!WaitFd(m_hListen, POLLIN, kServerWaitMs)) {
        return;
    }
    int hSocket = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (hSocket < 0) {
        return;
    }
    Serve(hSocket);
    close(hSocket);
}

void OsTestTlsServer::Serve(int a_hSocket)
{
    switch (m_config.mode) {
    case OsTestTlsServerMode::Plain:
        SendAll(a_hSocket, m_config.szGreeting.data(), m_config.szGreeting.size());
        return;
    case OsTestTlsServerMode::Silent:
        // Takes what the client sends and answers nothing, until it closes.
        while (!m_blStop) {
            char ach[4096];
            // Polls in 100 ms steps so m_blStop is seen within about 100 ms; a recv of 0 (client
            // closed) or an error ends the loop.
            if (WaitFd(a_hSocket, POLLIN, 100) && recv(a_hSocket, ach, sizeof(ach), 0) <= 0) {
                return;
            }
        }
        return;
    case OsTestTlsServerMode::Hangup:
        return;
    case OsTestTlsServerMode::Trickle: {
        // A record of 16 KiB announced, its bytes never coming in time.
        const uint8_t au8Header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        // 200 bytes at 100 ms each takes about 20 s, unless stop is set or a send fails.
        for (size_t sizetAt = 0; sizetAt < 200 && !m_blStop; ++sizetAt) {
            uint8_t u8 = sizetAt < sizeof(au8Header) ? au8Header[sizetAt] : 0;
            if (!SendAll(a_hSocket, &u8, 1)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
    }
    default:
        break;
    }
    SSL_CTX *pctx = OsTestServerContext(*m_config.pcert);
    for (const OsTestCert *pcert : m_config.apcertChain) {
        // SSL_CTX_add_extra_chain_cert takes over the reference it is given, so the extra
        // reference keeps the OsTestCert's certificate alive after the context is freed.
        X509_up_ref(pcert->px509);
        SSL_CTX_add_extra_chain_cert(pctx, pcert->px509);
    }
    // A version of 0 leaves OpenSSL's default bound in place.
    if (m_config.lMinVersion != 0) {
        SSL_CTX_set_min_proto_version(pctx, m_config.lMinVersion);
    }
    if (m_config.lMaxVersion != 0) {
        SSL_CTX_set_max_proto_version(pctx, m_config.lMaxVersion);
    }
    SSL_CTX_set_tlsext_servername_callback(pctx, ServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(pctx, &m_szServerName);
    if (m_config.pcertClientCa != nullptr) {
        SSL_CTX_add_client_CA(pctx, m_config.pcertClientCa->px509);
        // The callback accepts every presented certificate, so its CN is recorded whatever issued
        // it. Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends none still completes
        // the handshake.
        SSL_CTX_set_verify(pctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    }
    ServerConn conn;
    conn.hSocket = a_hSocket;
    conn.pssl = SSL_new(pctx);
    conn.pbioIn = BIO_new(BIO_s_mem());
    conn.pbioOut = BIO_new(BIO_s_mem());
    // With -1, an empty input BIO signals "retry" instead of end of stream, so the handshake
    // reports WANT_READ and waits for Pull.
    BIO_set_mem_eof_return(conn.pbioIn, -1);
    // The SSL now owns both BIOs, and SSL_free releases them with it.
    SSL_set_bio(conn.pssl, conn.pbioIn, conn.pbioOut);
    SSL_set_accept_state(conn.pssl);
    bool blGreet = m_config.mode == OsTestTlsServerMode::Greet;
    for (;;) {
        // Each unfinished step first flushes the flight OpenSSL just wrote, because the client
        // answers only after receiving it. Any error other than WANT_READ, or a failed Pull, ends
        // the connection with HandshakeDone still false.
        int lResult = SSL_do_handshake(conn.pssl);
        if (lResult == 1) {
            break;
        }
        bool blWant = SSL_get_error(conn.pssl, lResult) == SSL_ERROR_WANT_READ;
        conn.Flush();
        if (!blWant || !conn.Pull()) {
            SSL_free(conn.pssl);
            SSL_CTX_free(pctx);
            return;
        }
    }
    // The call that returned 1 was not followed by Flush, so whatever it queued goes out together
    // with the greeting in the Flush below.
    m_blHandshake = true;
    // The get1 variant returns a reference of its own, freed below.
    X509 *px509Client = SSL_get1_peer_certificate(conn.pssl);
    if (px509Client != nullptr) {
        char szCn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(px509Client), NID_commonName, szCn, sizeof(szCn));
        m_szClientCn = szCn;
        X509_free(px509Client);
    }
    if (m_config.mode == OsTestTlsServerMode::KeyUpdate) {
        // SSL_key_update only queues the update; the greeting written after it is therefore sent
        // under the new keys.
        SSL_key_update(conn.pssl, SSL_KEY_UPDATE_REQUESTED);
        blGreet = true;
    }
    if (blGreet) {
        SSL_write(conn.pssl, m_config.szGreeting.data(), static_cast<int>(m_config.szGreeting.size()));
    }
    conn.Flush();
    if (m_config.mode == OsTestTlsServerMode::CloseNotify) {
        // Queues close_notify and sends it, without waiting for the client's reply.
        SSL_shutdown(conn.pssl);
        conn.Flush();
    }
    // Each Pull feeds one chunk; the inner loop drains every complete record and echoes it,
    // counting plaintext bytes. WANT_READ means a record is still partial, so it pulls again;
    // anything else, such as the client's close alert, ends the loop.
    while (m_config.mode == OsTestTlsServerMode::Echo && !m_blStop && conn.Pull()) {
        char ach[16384];
        int lRead;
        while ((lRead = SSL_read(conn.pssl, ach, sizeof(ach))) > 0) {
            m_sizetReceived += static_cast<size_t>(lRead);
            SSL_write(conn.pssl, ach, lRead);
        }
        if (SSL_get_error(conn.pssl, lRead) != SSL_ERROR_WANT_READ || !conn.Flush()) {
            break;
        }
    }
    SSL_free(conn.pssl);
    SSL_CTX_free(pctx);
}

OsTestTransport::OsTestTransport(uint16_t a_u16Port)
{
    m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a_u16Port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(m_hSocket, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    // The object itself is the context pointer, so each static callback gets it back as
    // a_pvSocket.
    m_osssltransport = {this, Write, Read, Disconnect};
}

OsTestTransport::~OsTestTransport()
{
    if (m_hSocket >= 0) {
        close(m_hSocket);
    }
}

// Sends at most m_u32MaxWrite bytes and reports that count, so the caller must loop for the rest.
// For example, LimitWrites(100) and 300 bytes gives *a_pu32Written = 100. The time-out and log
// flag are ignored.
EOSSTS OsTestTransport::Write(void *a_pvSocket, const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                              uint32_t, bool)
{
    auto *ptransport = static_cast<OsTestTransport *>(a_pvSocket);
    uint32_t u32Length = std::min(a_u32Length, ptransport->m_u32MaxWrite);
    if (ptransport->m_hSocket < 0 || !SendAll(ptransport->m_hSocket, a_pvData, u32Length)) {
        return OS_STS_DISCONNECTED;
    }
    ptransport->m_sizetWritten += u32Length;
    *a_pu32Written = u32Length;
    return OS_STS_SUCCESS;
}

// Every call is counted, including failed ones. A client-side close reads as success with 0 bytes,
// and a hang-up also wakes WaitFd.
EOSSTS OsTestTransport::Read(void *a_pvSocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read,
                             uint32_t a_u32Timeout, void *, void *, bool)
{
    auto *ptransport = static_cast<OsTestTransport *>(a_pvSocket);
    ++ptransport->m_lReads;
    *a_pu32Read = 0;
    if (ptransport->m_hSocket < 0) {
        return OS_STS_DISCONNECTED;
    }
    if (!WaitFd(ptransport->m_hSocket, POLLIN, static_cast<int>(a_u32Timeout))) {
        return OS_STS_TIMEOUT;
    }
    ssize_t sRead = recv(ptransport->m_hSocket, a_pvBuffer, a_u32Size, 0);
    if (sRead < 0) {
        return OS_STS_DISCONNECTED;
    }
    *a_pu32Read = static_cast<uint32_t>(sRead);
    return OS_STS_SUCCESS;
}

// Setting -1 makes later Write and Read calls report OS_STS_DISCONNECTED and keeps the destructor
// from closing the descriptor again.
void OsTestTransport::Disconnect(void *a_pvSocket)
{
    auto *ptransport = static_cast<OsTestTransport *>(a_pvSocket);
    ++ptransport->m_lDisconnects;
    close(ptransport->m_hSocket);
    ptransport->m_hSocket = -1;
}
