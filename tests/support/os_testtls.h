// Test helpers for TLS: certificates made when the test runs (never key
// material in the repository), an OpenSSL server on 127.0.0.1 driven by a
// thread of its own, and a plain descriptor transport that stands in for
// the socket's raw Read and Write.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os_cossocketssl.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

// A certificate and its key.
struct OsTestCert {
    X509 *px509 = nullptr;
    EVP_PKEY *pkey = nullptr;
    OsTestCert() = default;
    OsTestCert(const OsTestCert &) = delete;
    OsTestCert &operator=(const OsTestCert &) = delete;
    ~OsTestCert();
    std::string CertPem() const;
    std::string KeyPem() const;
    // The subject (as issuer) in its encoded form.
    std::vector<uint8_t> SubjectDer() const;
};

struct OsTestCertSpec {
    std::string szCommonName;
    std::vector<std::string> aszDns;       // alternative DNS names
    std::vector<std::string> aszIp;        // alternative addresses
    const OsTestCert *pcertIssuer = nullptr; // null: self-signed
    long lFromSeconds = -3600;             // validity, from now
    long lToSeconds = 86400;
    bool blCa = false;
    const char *pszUsage = "serverAuth";   // extended key usage, or null for none
};

// Makes a certificate with a fresh 2048-bit RSA key; fails the test on error.
void OsTestMakeCert(const OsTestCertSpec &a_spec, OsTestCert *a_pcert);
// A server certificate for "localhost" and 127.0.0.1, issued by
// a_pcertIssuer (null: self-signed) and valid until a_lToSeconds from now.
void OsTestMakeServerCert(const OsTestCert *a_pcertIssuer, OsTestCert *a_pcert, long a_lToSeconds = 86400);
// A server context presenting the certificate; the caller frees it.
SSL_CTX *OsTestServerContext(const OsTestCert &a_cert);

// Makes a root certificate and makes it the only trust anchor (a_szFolder
// "/ca.pem" and an empty "/nocerts"), never the machine's; the End call
// goes back to the machine's anchors.
void OsTestTrustOwnCa(const std::string &a_szFolder, const char *a_szCommonName, OsTestCert *a_pcertCa);
void OsTestTrustOwnCaEnd();

// What the server does with each connection.
enum class OsTestTlsServerMode {
    Echo,           // handshake, then echo until the client closes
    Greet,          // handshake, then send the greeting with the last handshake flight
    CloseNotify,    // handshake, then the close alert
    KeyUpdate,      // handshake, then a key update that asks for the client's, then the greeting
    Plain,          // no TLS: send the greeting in clear and close
    Silent,         // accept and never answer
    Trickle,        // a handshake record's start, then one byte every 100 ms (200 at most)
    Hangup,         // accept and close at once
};

struct OsTestTlsServerConfig {
    const OsTestCert *pcert = nullptr;
    std::vector<const OsTestCert *> apcertChain; // sent after the certificate
    OsTestTlsServerMode mode = OsTestTlsServerMode::Echo;
    int lMinVersion = 0;
    int lMaxVersion = 0;
    const OsTestCert *pcertClientCa = nullptr;   // asks for a client certificate issued by it
    std::string szGreeting = "hello from the server";
};

class OsTestTlsServer {
public:
    explicit OsTestTlsServer(const OsTestTlsServerConfig &a_config);
    ~OsTestTlsServer();
    OsTestTlsServer(const OsTestTlsServer &) = delete;
    OsTestTlsServer &operator=(const OsTestTlsServer &) = delete;

    uint16_t Port() const { return m_u16Port; }
    // Waits (bounded) for the first connection to end.
    void Join();
    // What the first connection saw: the server name the client sent, the
    // client certificate's common name, the bytes received.
    std::string ServerName() const { return m_szServerName; }
    std::string ClientCommonName() const { return m_szClientCn; }
    size_t BytesReceived() const { return m_sizetReceived; }
    bool HandshakeDone() const { return m_blHandshake; }

private:
    void Run();
    void Serve(int a_hSocket);

    OsTestTlsServerConfig m_config;
    int m_hListen = -1;
    uint16_t m_u16Port = 0;
    std::thread m_thread;
    std::string m_szServerName;
    std::string m_szClientCn;
    std::atomic<size_t> m_sizetReceived{0};
    std::atomic<bool> m_blHandshake{false};
    std::atomic<bool> m_blStop{false};
};

// A connected descriptor as the socket's raw side: whole writes, reads
// that wait up to their time-out, counted.
class OsTestTransport {
public:
    // Connects to 127.0.0.1:a_u16Port; fails the test on error.
    explicit OsTestTransport(uint16_t a_u16Port);
    ~OsTestTransport();
    OsTestTransport(const OsTestTransport &) = delete;
    OsTestTransport &operator=(const OsTestTransport &) = delete;

    const OsSslTransport *Get() const { return &m_osssltransport; }
    // Each raw write sends at most this many bytes, as a full socket buffer would.
    void LimitWrites(uint32_t a_u32Max) { m_u32MaxWrite = a_u32Max; }
    int Reads() const { return m_lReads; }
    size_t BytesWritten() const { return m_sizetWritten; }
    int Disconnects() const { return m_lDisconnects; }

private:
    static EOSSTS Write(void *a_pvSocket, const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                        uint32_t a_u32Timeout, bool a_blLog);
    static EOSSTS Read(void *a_pvSocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read,
                       uint32_t a_u32Timeout, void *a_pvThread, void *a_pvCancel, bool a_blQuiet);
    static void Disconnect(void *a_pvSocket);

    int m_hSocket = -1;
    int m_lReads = 0;
    size_t m_sizetWritten = 0;
    int m_lDisconnects = 0;
    uint32_t m_u32MaxWrite = UINT32_MAX;
    OsSslTransport m_osssltransport = {};
};
